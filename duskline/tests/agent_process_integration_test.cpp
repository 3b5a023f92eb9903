// The built agent as a process, with a stand-in launcher: a copy of sleep
// running under the launcher's image name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/agent_client/agent_client.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log checks below search for this exact text, so it has to stay a string the agent would not
// print by itself.
constexpr const char* kToken = "5b1f0c2e-tok-9d3a";

using agent_client::connect_to;
using Launcher = agent_client::StandInLauncher;

// The agent with explicit arguments (and the test's token in the environment too).
struct Agent : agent_client::AgentProcess {
  // The 0 fills the place of the launcher's PID. These tests pass the PID inside `args` instead,
  // which lets a case give a wrong one or leave an argument out.
  Agent(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : AgentProcess(dir, 0, agent_client::AgentOptions{kToken, std::move(extra_env), std::move(args)}) {}
};

// Polls every 5 ms and reads the file as soon as its name exists, so the caller's exact match on
// the content also depends on the file appearing complete. Gives nullopt once the limit has
// passed.
std::optional<std::string> wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (fs::exists(p)) return testing_support::read_file(p);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Status code of a request made with curl (extra arguments before the URL).
int http_status(const std::string& url, std::vector<std::string> extra) {
  // The body is dropped and `-w` prints the status, so stdout holds nothing but the code. curl
  // prints 000 when no response came, which turns into 0 here; -1 means curl printed nothing at
  // all.
  std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const auto r = testing_support::run_command(argv);
  return r.out.empty() ? -1 : std::stoi(r.out);
}

// Each value is an argument of its own, so an empty token still reaches the agent as an empty
// value after `--token` and does not swallow the next option.
std::vector<std::string> agent_args(pid_t launcher, const std::string& token, const fs::path& url_file) {
  return {"--launcher-pid", std::to_string(launcher), "--token", token, "--url-file", url_file.string()};
}

TEST(DusklineProcess, ServesWithTheTokenAndEndsWithTheLauncher) {
  testing_support::TempDir dir;
  Launcher launcher(dir.path());
  // The launcher names the URL file after the token; neither may reach the log.
  const auto url_file = dir / "urls" / (std::string("orvalinde-services-") + kToken + ".json");
  Agent agent(dir.path(), agent_args(launcher.pid(), kToken, url_file));
  const auto content = wait_for_file(url_file, 5s);
  ASSERT_TRUE(content) << agent.log();
  // regex_match must cover the whole content: another key, a space or a trailing newline would
  // fail.
  ASSERT_TRUE(std::regex_match(*content, std::regex(R"(\{"api_base_url":"http://127\.0\.0\.1:[0-9]+"\})"))) << *content;
  // Exactly 0600 within the nine permission bits, since the file names where the agent listens. A
  // single group or other bit breaks the equality.
  EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto base = nlohmann::json::parse(*content)["api_base_url"].get<std::string>();
  const auto port = base.substr(base.rfind(':') + 1);

  EXPECT_EQ(http_status(base + "/v1/health", {"-H", std::string("Authorization: Bearer ") + kToken}), 200);
  EXPECT_EQ(http_status(base + "/v1/health", {}), 401);
  EXPECT_EQ(http_status(base + "/v1/health", {"-H", "Authorization: Bearer wrong"}), 401);
  // The token is right here and only the Host header is foreign, so 421 shows that the host is
  // checked apart from the token. The next request shows that localhost is accepted as a name too.
  EXPECT_EQ(http_status(base + "/v1/health", {"-H", "Host: attacker.example:" + port, "-H",
                                              std::string("Authorization: Bearer ") + kToken}),
            421);
  EXPECT_EQ(http_status("http://localhost:" + port + "/v1/health", {"-H", std::string("Authorization: Bearer ") + kToken}), 200);

  for (const auto* line : {"starting", "runtime environment detected", "launcher guard active", "sidecar ready"})
    EXPECT_NE(agent.log().find(line), std::string::npos) << line;
  // The placeholder proves that something was masked. Together with the search for the token after
  // the exit, this tells masking apart from a log that never touched the token.
  EXPECT_NE(agent.log().find("<redacted>"), std::string::npos);

  // Taken before the stop, so the measured time covers the whole way from the launcher's end to
  // the agent's exit. An agent that hangs fails the 3 s wait; one that is merely slow fails the
  // 1500 ms bound.
  const auto killed = Clock::now();
  launcher.stop();
  EXPECT_EQ(agent.wait(3s), 0);
  EXPECT_LT(Clock::now() - killed, 1500ms);
  // Read after the exit, so the token search also covers what was logged during shutdown.
  const auto log = agent.log();
  EXPECT_NE(log.find("launcher exited, shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST(DusklineProcess, GuardExits) {
  testing_support::TempDir dir;
  Launcher launcher(dir.path());
  // A live process under a different image name: its refusal must come from the name, not from a
  // missing PID.
  Launcher impostor(dir.path(), "orvalinde-launcher");
  struct Case {
    pid_t pid;
    std::string token;
    int status;
    const char* message;
  };
  // A launcher that is already gone counts as a normal end with status 0, just as when it exits
  // later; a bad token or a wrong process is an error with status 1. The PID 4194305 lies one
  // above 4194304, the highest PID limit of 64-bit Linux, so no live process can hold it.
  const Case cases[] = {
      {launcher.pid(), "", 1, "empty launcher token, exiting"},
      {impostor.pid(), kToken, 1, "launcher PID does not belong to the launcher, exiting"},
      {4194305, kToken, 0, "launcher process not found, shutting down"},
  };
  for (const auto& c : cases) {
    // A folder per case keeps one agent's log and URL file from being taken for another's.
    testing_support::TempDir run;
    Agent agent(run.path(), agent_args(c.pid, c.token, run / "u.json"));
    EXPECT_EQ(agent.wait(5s), c.status) << c.message;
    EXPECT_NE(agent.log().find(c.message), std::string::npos) << agent.log();
  }
}

TEST(DusklineProcess, StartFailuresExitWithTheirChain) {
  testing_support::TempDir dir;
  Launcher launcher(dir.path());
  {
    // A file where the data root's Work folder should be.
    testing_support::write_file(dir / "pd" / "ProjectOrvalinde" / "Work", "not a folder");
    Agent agent(dir.path(), agent_args(launcher.pid(), kToken, dir / "u.json"));
    EXPECT_EQ(agent.wait(5s), 1);
    const auto log = agent.log();
    EXPECT_NE(log.find("duskline exited with error"), std::string::npos) << log;
    EXPECT_NE(log.find("initializing app state: creating " + (dir / "pd" / "ProjectOrvalinde" / "Work").string()),
              std::string::npos) << log;
    // The sibling folder was created, so the data root itself was usable and the failure belongs
    // to Work alone.
    EXPECT_TRUE(fs::is_directory(dir / "pd" / "ProjectOrvalinde" / "Metadata"));
    // A start that fails must not leave a URL file, because its appearance is what a waiting
    // launcher takes as the sign to connect.
    EXPECT_FALSE(fs::exists(dir / "u.json"));
  }
  {
    // A manifest key file that holds no usable key: nothing may run on an
    // unverified manifest, so start-up ends.
    testing_support::TempDir run;
    // This needs a fresh folder: in `dir` the Work file from the block above would stop the agent
    // with a different error.
    testing_support::write_file(run / "key.der", "not a key");
    Agent agent(run.path(), agent_args(launcher.pid(), kToken, run / "u.json"),
                {"DUSKLINE_MANIFEST_PUBLIC_KEY=" + (run / "key.der").string()});
    EXPECT_EQ(agent.wait(5s), 1);
    const auto log = agent.log();
    EXPECT_NE(log.find("initializing app state: reading manifest public key " + (run / "key.der").string()),
              std::string::npos) << log;
    EXPECT_FALSE(fs::exists(run / "u.json"));
  }
  {
    testing_support::TempDir run;
    // `--url-file` is left out, which makes the parsing fail while the token is still on the
    // command line. The error text must not repeat it.
    Agent agent(run.path(), {"--launcher-pid", std::to_string(launcher.pid()), "--token", kToken});
    EXPECT_EQ(agent.wait(5s), 1);
    const auto log = agent.log();
    EXPECT_NE(log.find("failed to parse CLI arguments"), std::string::npos) << log;
    EXPECT_NE(log.find("parsing CLI arguments: error:"), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    // Parsing comes before the guard, so no guard line may appear.
    EXPECT_EQ(log.find("launcher guard active"), std::string::npos);
  }
}

// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the whole
// test program. A failed ASSERT leaves only this helper, not the calling test.
void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // The limit applies to each recv, not to the whole read. The loop ends when recv returns 0 or
  // -1, and what arrived before that is returned.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(DusklineProcess, ShutdownSignalLetsARequestInProgressFinish) {
  testing_support::TempDir dir;
  Launcher launcher(dir.path());
  Agent agent(dir.path(), agent_args(launcher.pid(), kToken, dir / "u.json"));
  const auto content = wait_for_file(dir / "u.json", 5s);
  ASSERT_TRUE(content) << agent.log();
  const auto base = nlohmann::json::parse(*content)["api_base_url"].get<std::string>();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));

  const int idle = connect_to(port);  // a keep-alive connection with nothing in flight
  const int slow = connect_to(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // The blank line that ends the headers is held back, so the agent has a request it cannot answer
  // yet.
  send_text(slow, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  // Gives the agent time to accept the connection and read the first part. Signalled earlier, it
  // could take this connection for an idle one.
  std::this_thread::sleep_for(100ms);
  agent.signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  // A wait of 0 ms only looks: nullopt means that the process is still running 300 ms after the
  // signal.
  EXPECT_EQ(agent.wait(0ms), std::nullopt) << "the agent did not wait for the request in progress";
  EXPECT_LT(connect_to(port), 0) << "a new connection was accepted after the signal";
  // Supplies the token and the blank line, which completes the request. A 200 then shows that it
  // passed the normal token check even during shutdown.
  send_text(slow, std::string("Authorization: Bearer ") + kToken + "\r\n\r\n");
  const auto answer = read_all(slow);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(read_all(idle), "");  // closed without an answer
  ::close(slow);
  ::close(idle);
  EXPECT_EQ(agent.wait(5s), 0) << agent.log();
}

}  // namespace
