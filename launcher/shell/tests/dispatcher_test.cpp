/*
 * Sends commands through the dispatcher as a page would and checks what comes back: a value, a
 * rejection text, or nothing at all for an unknown name. Most tests go through ShellFixture::call,
 * which blocks until the command's callback has run, so commands that finish in a background task
 * are checked like those that answer at once. Only the unknown-name test uses invoke directly,
 * because it must see both the false return and the untouched callback.
 */
#include "launcher/shell/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/shell/tests/support/shell_fixture.hpp"

namespace launcher::shell {
namespace {

using nlohmann::json;
using test::ShellFixture;

// Builds the error side of a CommandResult, so one table column can hold either a value or a
// rejection.
CommandResult rejected(std::string text) { return std::unexpected(std::move(text)); }

TEST(Dispatcher, NamesMatchExactlyAndUnknownOnesStayUnanswered) {
  ShellFixture f;
  bool answered = false;
  for (const std::string name : {"Get_version", "get_version ", " get_version", "auth_logout", ""}) {
    CommandCall call{name, json::object(), "main", [&](CommandResult) { answered = true; }};
    EXPECT_FALSE(f.dispatcher().invoke(std::move(call))) << name;
  }
  EXPECT_FALSE(answered);
  // The name goes into the text unchanged: its own trailing space is why two spaces stand before
  // "not".
  EXPECT_EQ(command_not_found("get_version "), "Command get_version  not found");
}

TEST(Dispatcher, AnswersOfTheSimpleCommands) {
  ShellFixture f;
  struct Case {
    const char* command;
    json args;
    const char* window;
    CommandResult expected;
  };
  const std::vector<Case> cases = {
      {"get_version", {{"unused", 1}}, "main", json("1.0.128")},
      {"get_platform", json::object(), "splash", json("linux")},
      {"pick_path", {{"options", {{"kind", "File"}}}}, "main", json(nullptr)},
      {"read_text_file", {{"segments", json::array()}}, "main", json(nullptr)},
      {"check_file_exists", {{"segments", json::array()}}, "main", json(false)},
      {"open_external", json::object(), "main",
       rejected("invalid args `targetUrl` for command `open_external`: command open_external missing required key "
                "targetUrl")},
      // Only the first failing argument, in table order, is reported.
      {"resolve_install_directory", json::object(), "main",
       rejected("invalid args `requestedPath` for command `resolve_install_directory`: command "
                "resolve_install_directory missing required key requestedPath")},
      {"append_desktop_log", {{"scope", "page"}, {"message", "a\nb"}}, "main", json(nullptr)},
      {"get_services_api_token", json::object(), "splash", rejected("renderer_identity_invalid")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.command, c.args, c.window), c.expected) << c.command;
  }
  // The line break is logged as a backslash and an n, which keeps one call on one line. back()
  // finds it only as long as the table row after it logs nothing.
  EXPECT_EQ(f.log_lines().back(), "[page] a\\nb");
}

TEST(Dispatcher, SettingsMergeAndReadBack) {
  ShellFixture f;
  auto merged = f.call("set_settings", {{"partial", {{"enableHardwareAcceleration", false}}}});
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["enableHardwareAcceleration"], false);
  EXPECT_EQ((*f.call("get_settings", json::object()))["enableHardwareAcceleration"], false);
}

TEST(Dispatcher, AgentLogsFolderFallsBackToLogsAndCreatesIt) {
  ShellFixture f;
  const auto logs = paths::log_dir(f.app().environment);
  // Without an Agents folder the answer is the log folder itself, which exists once the call
  // returns; as soon as Agents exists, it is preferred.
  EXPECT_EQ(f.call("get_agent_logs_path", json::object()), json(logs.string()));
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  std::filesystem::create_directories(logs / "Agents");
  EXPECT_EQ(f.call("get_agent_logs_path", json::object()), json((logs / "Agents").string()));
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  ShellFixture f;
  // The text comes from ScriptedAgent::launch_elevated, so the error has travelled from the task
  // back to the callback.
  EXPECT_EQ(f.call("get_services_api_url", json::object()), rejected("elevation_declined"));
  EXPECT_EQ(f.call("restart_services", json::object()), rejected("elevation_declined"));
}

}  // namespace
}  // namespace launcher::shell
