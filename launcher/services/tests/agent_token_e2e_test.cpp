// The built agent takes its token from DUSKLINE_TOKEN when no --token is
// given, and the token shows on no command line and in no log line.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "launcher/net/http_client.hpp"
#include "platform/process/child_process.hpp"
#include "testing/launcher_install/launcher_install.hpp"
#include "testing/support/command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentToken, ComesFromTheEnvironmentAndIsNeverShown) {
  const std::string token = "5b0b6c1e-7f62-4c55-9f43-0d6a2b9e8c11";
  testing_support::LauncherInstall install(testing_support::built_program("duskline"));
  // The guard child the agent follows: the installed launcher in guard mode.
  testing_support::DriverProcess guard(install, {"--duskline-lifetime-guard"});
  const auto url_file = install.runtime_dir() / "orvalinde-services-file.json";
  platform::process::SpawnOptions options;
  options.program = testing_support::built_program("duskline");
  options.args = {"--launcher-pid", std::to_string(guard.pid()), "--url-file", url_file.string()};
  for (const auto& [name, value] : install.environment) options.extra_environment.emplace_back(name, value);
  options.extra_environment.emplace_back("DUSKLINE_TOKEN", token);
  options.extra_environment.emplace_back("DUSKLINE_WORKER_THREADS", "2");
  auto agent = platform::process::spawn(options);
  ASSERT_TRUE(agent);

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(url_file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(url_file));
  std::this_thread::sleep_for(50ms);
  const auto content = testing_support::read_file(url_file);
  const auto base = content.substr(content.find("http://"), content.rfind('"') - content.find("http://"));
  // Answered with the environment's token (no route yet, or healthy), refused without it.
  auto with = launcher::net::http_get(base + "/v1/health", {"Authorization: Bearer " + token}, {});
  ASSERT_TRUE(with) << with.error();
  EXPECT_NE(with->status, 401);
  auto without = launcher::net::http_get(base + "/v1/health", {"Authorization: Bearer wrong"}, {});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);

  std::ifstream cmd("/proc/" + std::to_string(agent->pid()) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find(token), std::string::npos);

  guard.close_input();
  EXPECT_EQ(guard.wait(5s), 0);
  auto status = agent->wait_for(3000ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_value());
  const fs::path local = install.environment.at("LOCALAPPDATA");
  ASSERT_TRUE(fs::exists(local));  // the agent's log files
  for (const auto& e : fs::recursive_directory_iterator(local)) {
    if (e.is_regular_file()) EXPECT_EQ(testing_support::read_file(e.path()).find(token), std::string::npos) << e.path();
  }
}

}  // namespace
