// agent_client as a developer runs it: `start` prints the agent's address
// and run token for the shell and stops the agent on SIGTERM with status 0;
// the API subcommands print answers on standard output and, from status
// 400 on, the status and body on standard error with exit status 1; `watch`
// prints one line per frame, and a progress line on a terminal.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/agent_client/agent_client.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_client_cli_test {

namespace fs = std::filesystem;
using testing_support::run_command;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// The lines NAME=value that `start` printed, once both are there.
std::vector<std::string> wait_for_target(const fs::path& out) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= 2) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(AgentClientCli, StartsTheAgentAnswersThroughItAndStopsIt) {
  testing_support::TempDir dir{"orv-agent-client-cli"};
  const auto program = testing_support::built_program("agent_client");
  const auto out = dir / "start.out";
  // A registry that is not there: the calls below never reach it.
  const pid_t start = agent_client::spawn({"/bin/sh", "-c", "exec \"$0\" start --work \"$1\" >\"$2\"", program, (dir / "work").string(), out.string()},
                                          {"PATH=/usr/bin:/bin", "DUSKLINE_REGISTRY_URL=http://127.0.0.1:9"}, dir / "start.err");
  const auto target = wait_for_target(out);
  ASSERT_EQ(target.size(), 2u) << testing_support::read_file(dir / "start.err");
  ASSERT_TRUE(target[0].starts_with("DUSKLINE_URL=http://127.0.0.1:")) << target[0];
  ASSERT_TRUE(target[1].starts_with("DUSKLINE_TOKEN=")) << target[1];
  const std::string token = target[1].substr(15);
  EXPECT_EQ(token.size(), 32u);

  const auto client = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", target[0], target[1], program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  };
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {{"health"}, 0, "", ""},
      {{"products"}, 1, "", "422\n{\"code\":\"auth_required\""},
      {{"product", "not-a-product"}, 1, "", "400\nInvalid URL: "},
      // Caller text in a path is encoded: it cannot reach another route.
      {{"state", "../../health"}, 1, "", "400\nInvalid URL: "},
      {{"request", "GET", "/v1/nothing"}, 1, "", "404\n"},
      {{"request", "GET", "/v1/health\r\nX-Injected: 1"}, 2, "", "agent_client: request: METHOD and PATH are single words"},
      {{"settings", kProduct, "no-equals-sign"}, 2, "", "agent_client: settings: \"no-equals-sign\" is not KEY=VALUE"},
      {{"watch", kProduct, "--until", "not_installed"}, 0, "{\"state\":\"not_installed\"}\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = client(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.args[0] << ": " << r.err;
  }
  // Without an agent named, nothing is sent.
  const auto unnamed = run_command({"env", "-u", "DUSKLINE_URL", "-u", "DUSKLINE_TOKEN", program, "health"});
  EXPECT_EQ(unnamed.exit_code, 1);
  EXPECT_TRUE(unnamed.err.starts_with("agent_client: no agent named")) << unnamed.err;
  // A wrong run token is the agent's refusal, shown like any other.
  const auto wrong = run_command({"env", target[0], "DUSKLINE_TOKEN=wrong", program, "health"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(wrong.err.starts_with("401")) << wrong.err;

  // On a terminal: the progress line, drawn in place.
  const auto shown = run_command({"env", target[0], target[1], "script", "-qec", program + " watch " + kProduct + " --until not_installed", "/dev/null"});
  EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("\rnot_installed\x1b[K"), std::string::npos) << shown.out;

  ::kill(start, SIGTERM);
  EXPECT_EQ(agent_client::wait_exit(start, std::chrono::seconds(20)), 0) << testing_support::read_file(dir / "start.err");
  EXPECT_NE(client({"health"}).exit_code, 0) << "the agent stopped with it";
}

}  // namespace agent_client_cli_test
