// start [--work DIR]: a stand-in launcher and the built agent with every
// folder of theirs under DIR (a fresh temporary folder, removed at the end,
// when none is given). Prints DUSKLINE_URL=… and DUSKLINE_TOKEN=… for the
// shell once the agent listens, then waits; Ctrl-C (or SIGTERM) stops the
// agent gracefully and then the launcher. The agent sees this program's
// DUSKLINE_* settings (but the two above) and STAND_IN_* variables.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "testing/agent_client/agent_client.hpp"
#include "testing/agent_client_cli/commands.hpp"
#include "testing/support/temp_dir.hpp"

extern char** environ;

namespace agent_client::cli {

namespace fs = std::filesystem;

namespace {

std::string random_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
  return token;
}

std::vector<std::string> passed_environment(const fs::path& work) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("DUSKLINE_URL=") || entry.starts_with("DUSKLINE_TOKEN=")) continue;
    if (entry.starts_with("DUSKLINE_") || entry.starts_with("STAND_IN_")) env.emplace_back(entry);
  }
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& [name, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "xdg/config"}, {"XDG_DATA_HOME", "xdg/data"},
                                     {"XDG_CACHE_HOME", "xdg/cache"}, {"XDG_STATE_HOME", "xdg/state"}, {"XDG_RUNTIME_DIR", "run"}}) {
    fs::create_directories(work / folder);
    env.push_back(std::string(name) + "=" + (work / folder).string());
  }
  return env;
}

int start(const std::optional<fs::path>& work_option) {
  std::optional<testing_support::TempDir> temp;
  fs::path work;
  if (work_option) {
    work = fs::absolute(*work_option);
    fs::create_directories(work);
  } else {
    temp.emplace("agent-client");
    work = temp->path();
  }
  fs::create_directories(work / "launcher");
  StandInLauncher launcher(work / "launcher", "orvalinde launcher", "infinity");
  AgentOptions options;
  options.token = random_token();
  options.extra_env = passed_environment(work);
  fs::remove(work / "u.json");  // an earlier run's file is no sign of this agent
  AgentProcess agent(work, launcher.pid(), options);
  const auto port = agent.wait_ready();
  if (!port) {
    std::cerr << "agent_client: start: the agent did not come up\n" << agent.log();
    return 1;
  }
  // Blocked only now: the children must not inherit a mask that hides the
  // signals the agent stops on.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  std::cout << "DUSKLINE_URL=http://127.0.0.1:" << *port << "\nDUSKLINE_TOKEN=" << options.token << '\n' << std::flush;
  std::cerr << "agent_client: agent " << agent.pid() << " runs in " << work.string() << "; Ctrl-C stops it\n";
  const timespec tick{0, 200'000'000};
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    if (const auto status = agent.wait(std::chrono::milliseconds(0))) {
      std::cerr << "agent_client: the agent ended by itself with status " << *status << '\n';
      return 1;
    }
  }
  agent.signal(SIGTERM);
  const auto status = agent.wait(std::chrono::seconds(15));
  launcher.stop();
  if (!status) {
    std::cerr << "agent_client: the agent did not stop within 15 s; killed\n";
    return 1;
  }
  if (*status != 0) std::cerr << "agent_client: the agent stopped with status " << *status << '\n';
  return *status == 0 ? 0 : 1;
}

}  // namespace

void add_start_command(CLI::App& app, int& exit_code) {
  auto work = std::make_shared<std::optional<fs::path>>();
  auto* c = app.add_subcommand("start", "Start a stand-in launcher and the agent; print DUSKLINE_URL and DUSKLINE_TOKEN");
  c->add_option("--work", *work, "Folder for the agent's data and logs (default: a temporary one, removed at the end)");
  c->callback([&exit_code, work] { exit_code = start(*work); });
}

}  // namespace agent_client::cli
