// The game launcher's helpers: the redaction of logged arguments, the safe
// relative paths registry text must be, the command line and its reading
// back, the command built from the product detail, the executable check
// and the reading of a failed start.

#include <gtest/gtest.h>

#include <cerrno>

#include "duskline/game_launcher/game_process.hpp"
#include "duskline/game_launcher/launch_game.hpp"
#include "duskline/game_launcher/redact.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/game_launcher/safe_path.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "platform/process/command_line.hpp"
#include "runtime/log.hpp"
#include "testing/support/temp_dir.hpp"

namespace game_launcher_test {

namespace fs = std::filesystem;
namespace gl = duskline::game_launcher;
using duskline::errors::AgentError;
using duskline::errors::GameLaunchError;
using duskline::registry_client::ProductDetail;
using duskline::registry_client::ProductProfile;
using Args = std::vector<std::string>;

// An argument's name ends at its first '=' or ':', and the whole name is compared with letter case
// ignored. A sensitive name with a separator hides the rest of that argument; one without hides
// the argument after it.
TEST(GameLauncherRedaction, ReplacesSensitiveValuesOnly) {
  struct Case {
    Args in;
    Args out;
  };
  // Some rows trace the limits. "--password" after "--token" is hidden as the value, so "third"
  // stays. "-user=a=password=b" is named "user" and is kept whole. "-pass:a=b" loses everything
  // after the colon. "-passwords" is another name, "pwd" counts without a dash, and a final
  // "-password" has no value to hide.
  const Case cases[] = {
      {{"--token", "abc", "-user", "bob"}, {"--token", "<redacted>", "-user", "bob"}},
      {{"/Password=hunter2"}, {"/Password=<redacted>"}},
      {{"-Auth_Token:xyz"}, {"-Auth_Token:<redacted>"}},
      {{"--token", "--password", "third"}, {"--token", "<redacted>", "third"}},
      {{"-user=a=password=b"}, {"-user=a=password=b"}},
      {{"-pass:a=b"}, {"-pass:<redacted>"}},
      {{"-", "--"}, {"-", "--"}},
      {{"-passwords", "x", "-SESSION-TOKEN", "y"}, {"-passwords", "x", "-SESSION-TOKEN", "<redacted>"}},
      {{"pwd", "v", "-password"}, {"pwd", "<redacted>", "-password"}},
      {{"-password", "s3cret", ""}, {"-password", "<redacted>", ""}},
  };
  // front() names the failing row, so a row needs at least one input argument.
  for (const auto& c : cases) EXPECT_EQ(gl::redact_launch_args(c.in), c.out) << c.in.front();
}

TEST(GameLauncherSafePath, RefusesWhatLeavesTheRoot) {
  struct Case {
    const char* path;
    bool safe;
  };
  // Both slash kinds separate on this host too, and drive letters are refused in either case. A
  // "." inside the path is accepted but not at its start, and ".." is refused even where the path
  // would stay inside the root, as in "a/..".
  const Case cases[] = {
      {"Bin/Game", true},        {"Bin\\Game.exe", true}, {"a/./b.pak", true},  {"a//b.pak", true},
      {"", false},               {"../x", false},         {"a/../b", false},    {"/bin/sh", false},
      {"\\x", false},            {"C:x", false},          {"c:\\x", false},     {"\\\\?\\C:\\x", false},
      {"//server/x", false},     {"./x", false},          {".", false},         {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gl::is_safe_relative_path(c.path), c.safe) << c.path;
  // Joining also normalises: the backslash becomes a separator and the "." part is dropped, so the
  // result can be compared with a plain path.
  EXPECT_EQ(gl::join_inside("/root", "Bin\\./Game"), fs::path("/root/Bin/Game"));
}

// Each argument comes back unchanged through the reverse rules, whatever
// quotes, backslashes, blanks or emptiness it holds.
TEST(GameLauncherCommandLine, QuotesSoTheGameReadsItsArgumentsBack) {
  // The last two rows differ by one empty argument: {""} must come back as one argument and {} as
  // none, so an empty argument has to leave a pair of quotes in the line.
  const Args cases[] = {
      {"--hold", "-A"},
      {"a b", "say \"hi\"", "tail\\", "x\\\"y", "", "\t"},
      {""},
      {},
  };
  for (const auto& args : cases) {
    const auto line = gl::game_command_line("/games/My Game/Bin/Game", args);
    ASSERT_TRUE(line.starts_with("\"/games/My Game/Bin/Game\"")) << line;
    // The quoted executable is cut off because the reverse rules are applied to the arguments
    // alone. What remains starts with the separating blank, or is empty when there are no
    // arguments.
    const auto rest = line.substr(std::string("\"/games/My Game/Bin/Game\"").size());
    EXPECT_EQ(platform::process::split_windows_arguments(rest), args) << line;
  }
  // The executable is quoted even without blanks in it, while "-A" stays bare and the empty
  // argument becomes a pair of quotes.
  EXPECT_EQ(gl::game_command_line("/g", {"-A", ""}), "\"/g\" -A \"\"");
}

// A product with a valid entry point and one argument from each source: "A" from the product
// detail and "B" from the caller, so their order in the result can be told apart. Tests change
// detail before build(), which reads it when called. The executable is not created, so building
// the command must not depend on its presence.
struct CommandFixture {
  testing_support::TempDir root{"game-command"};
  ProductDetail detail;
  CommandFixture() {
    detail.product.id = runtime::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d").value();
    detail.product.entry_point = "Bin/Game";
    detail.launch_args = {"A"};
  }
  duskline::errors::AgentResult<gl::GameCommand> build() {
    return gl::build_game_command(platform::posix_file_system(), root.path(), detail, {"B"});
  }
};

TEST(GameLauncherCommand, ArgumentsByProfileAndProjectFiles) {
  struct Case {
    const char* name;
    ProductProfile profile;
    std::vector<const char*> present;  // project files below ProjectBundle
    const char* project;               // expected file name, or nullptr for none
  };
  // With both project files present the Editor profile takes Orvalinde.uproject, and the other
  // name is used when it is the one that exists. With neither, the first name is still passed. The
  // Live profile passes no project file even though one is there.
  const Case cases[] = {
      {"Live", ProductProfile::Live, {"Orvalinde.uproject"}, nullptr},
      {"Editor with both", ProductProfile::Editor, {"Orvalinde.uproject", "DED_Uvodud.uproject"}, "Orvalinde.uproject"},
      {"Editor with the other only", ProductProfile::Editor, {"DED_Uvodud.uproject"}, "DED_Uvodud.uproject"},
      {"Editor with none", ProductProfile::Editor, {}, "Orvalinde.uproject"},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.detail.product.product_profile = c.profile;
    for (auto* name : c.present) testing_support::write_file(f.root / "ProjectBundle" / name, "{}");
    auto command = f.build();
    ASSERT_TRUE(command) << c.name;
    // The project file stands between the two argument sources. "Editor with both" gives A, then
    // the full path of ProjectBundle/Orvalinde.uproject, then B.
    Args expected{"A"};
    if (c.project) expected.push_back((f.root / "ProjectBundle" / c.project).string());
    expected.push_back("B");
    EXPECT_EQ(command->args, expected) << c.name;
    EXPECT_EQ(command->executable, f.root / "Bin" / "Game") << c.name;
    // The detail names no working directory here, so the install root takes its place.
    EXPECT_EQ(command->working_directory, f.root.path()) << c.name;
  }
}

TEST(GameLauncherCommand, EntryPointAndWorkingDirectoryStayInsideTheRoot) {
  struct Case {
    const char* entry_point;
    const char* working_directory;
    const char* error;  // nullptr: built
  };
  // An empty entry point gets its own message, apart from one that leaves the root. For both
  // fields an absolute path and a ".." are refused; the working directory is tried with a valid
  // entry point so that its own check is reached.
  const Case cases[] = {
      {"Bin/Game", "Bin", nullptr},
      {"", "", "product 0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d has no entry_point configured"},
      {"../x", "", "product 0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d has an entry_point outside the install root"},
      {"/bin/sh", "", "product 0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d has an entry_point outside the install root"},
      {"Bin/Game", "/tmp", "product 0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d has a working_directory outside the install root"},
      {"Bin/Game", "..", "product 0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d has a working_directory outside the install root"},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.detail.product.entry_point = c.entry_point;
    f.detail.product.working_directory = c.working_directory;
    auto command = f.build();
    if (!c.error) {
      ASSERT_TRUE(command) << c.entry_point;
      EXPECT_EQ(command->working_directory, f.root / "Bin");
      continue;
    }
    ASSERT_FALSE(command) << c.entry_point;
    // The refusal must carry a code as well as text: the callers' answer is InvalidRequest, and
    // the message names the product and the field at fault.
    const auto* coded = command.error().find<duskline::errors::CodedError>();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, duskline::errors::ErrorCode::InvalidRequest);
    EXPECT_EQ(command.error().alternate(), c.error);
  }
}

// The check reads the path itself: nothing is missing, a folder or a link is
// not a file, another failure keeps its reason under the path.
TEST(GameLauncherExecutable, CheckTellsMissingFromInvalidFromFailed) {
  testing_support::TempDir dir("game-exe");
  testing_support::write_file(dir / "file", "x");
  fs::create_directories(dir / "folder");
  // The link points to a regular file and is still refused, which shows that the status read is
  // the link's own and not its target's.
  fs::create_symlink(dir / "file", dir / "link");
  platform::FaultInjectingFileSystem faults(platform::posix_file_system());
  // No entry called "denied" is created. The injected EACCES is what keeps that row from being
  // reported as not found; the other names reach the real file system.
  faults.add(platform::Fault::fail(platform::FaultOp::Status, "denied", EACCES));
  struct Case {
    const char* name;
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {"file", ""},
      {"none", "game executable not found at " + (dir / "none").string()},
      {"folder", "game executable path is not a file: " + (dir / "folder").string()},
      {"link", "game executable path is not a file: " + (dir / "link").string()},
      {"denied", "checking game executable " + (dir / "denied").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto checked = gl::check_game_executable(faults, dir / c.name);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    // Compared as a prefix, since the system's reason may be followed by more text.
    EXPECT_TRUE(checked.error().alternate().starts_with(c.expected)) << checked.error().alternate();
    // Missing and not-a-file are launch errors about the game itself. A status call that failed
    // says nothing about the game, so "denied" stays an ordinary error.
    EXPECT_EQ(gl::is_game_launch_error(checked.error()), c.name != std::string("denied")) << c.name;
  }
}

TEST(GameLauncherExecutable, StartFailuresAreRefined) {
  testing_support::TempDir dir("game-start");
  auto& files = platform::posix_file_system();
  // Gone: the start's "not found" becomes MissingExecutable, under any context.
  auto gone = gl::spawn_game_process(dir / "gone", dir.path(), {});
  ASSERT_FALSE(gone);
  // rfind with position 0 tests for a prefix: the start error names the path before the reason.
  EXPECT_EQ(gone.error().alternate().rfind("spawning " + (dir / "gone").string(), 0), 0u) << gone.error().alternate();
  auto refined = gl::refine_spawn_error(dir / "gone", std::move(gone.error()), files);
  EXPECT_EQ(refined.alternate(), "game executable not found at " + (dir / "gone").string());
  // The kind of the error must still be found after a caller has wrapped it in context, which is
  // how it travels upwards.
  EXPECT_TRUE(gl::is_game_launch_error(AgentError(std::move(refined)).with_context("launching")));

  // There but not startable: the start error stays, with its path.
  testing_support::write_file(dir / "plain", "not a program");
  // Without an execute bit the start is refused with a permission error, even for a privileged
  // user. The file exists, so refining has nothing to replace and hands the start error back.
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = gl::spawn_game_process(dir / "plain", dir.path(), {});
  ASSERT_FALSE(denied);
  auto kept = gl::refine_spawn_error(dir / "plain", std::move(denied.error()), files);
  EXPECT_FALSE(gl::is_game_launch_error(kept));
  EXPECT_TRUE(kept.alternate().starts_with("spawning " + (dir / "plain").string() + ": Permission denied")) << kept.alternate();

  // A missing working directory is not a missing executable.
  testing_support::write_file(dir / "run", "#!/bin/sh\n");
  // This file exists and may be executed, so the failure comes from the directory "nowhere".
  // Refining therefore has to look at the executable itself; the start's error alone cannot tell
  // which path was missing.
  fs::permissions(dir / "run", fs::perms::owner_all);
  auto no_cwd = gl::spawn_game_process(dir / "run", dir / "nowhere", {});
  ASSERT_FALSE(no_cwd);
  EXPECT_FALSE(gl::is_game_launch_error(gl::refine_spawn_error(dir / "run", std::move(no_cwd.error()), files)));
  // A bare ENOENT that did not pass through refining is not a launch error either.
  EXPECT_FALSE(gl::is_game_launch_error(AgentError(runtime::IoError::from_errno(ENOENT))));
}

// The scan over a fake process list: the target is made canonical, the
// processes' paths are compared as listed, ASCII case ignored only.
TEST(GameLauncherScan, FindsTheGameByItsPathOnAFakeProcessList) {
  testing_support::TempDir dir("game-scan");
  const auto game = dir / "Games/X/bin/game";
  testing_support::write_file(game, "x");
  fs::create_symlink(dir / "Games", dir / "link");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> processes;  // id, image path ("" for none)
    fs::path exe;
    std::optional<pid_t> found;
  };
  const auto real = game.string();
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-cased path names no real file, which does not matter as the listed paths are compared as
  // text.
  std::string upper = real;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In the "non-ASCII" row the names differ in é against É, which ASCII folding leaves apart. In
  // the last row 16 has no image link, and "self" is skipped for its name although it points at
  // the game.
  const Case cases[] = {
      {"exact", {{"10", "/other"}, {"11", real}}, game, 11},
      {"ASCII case ignored", {{"12", upper}}, game, 12},
      {"target made canonical", {{"13", real}}, dir / "link/X/bin/game", 13},
      {"non-ASCII case kept", {{"14", (dir / "Games/X/bin/gamé").string()}}, dir / "Games/X/bin/gamÉ", std::nullopt},
      {"a missing target compared as built", {{"15", "/nowhere/game"}}, "/nowhere/game", 15},
      {"unreadable and non-numeric entries skipped", {{"16", ""}, {"self", real}}, game, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, laid out as Linux shows processes: one folder per id with an
    // "exe" link to the image. The links may dangle, since their text is what gets compared.
    testing_support::TempDir proc("fake-proc");
    for (const auto& [id, image] : c.processes) {
      fs::create_directories(proc / id);
      if (!image.empty()) fs::create_symlink(image, proc / id / "exe");
    }
    EXPECT_EQ(gl::find_running_game(c.exe, proc.path()), c.found) << c.name;
  }
  // Capturing starts after the table, so the one event counted belongs to the missing process
  // folder. That failure is logged and answered like "not running".
  runtime::log::CaptureScope capture;
  EXPECT_EQ(gl::find_running_game(game, dir / "no-proc"), std::nullopt);
  ASSERT_EQ(capture.sink().events().size(), 1u);
  EXPECT_EQ(capture.sink().events()[0].message, "cannot query running processes");
}

}  // namespace game_launcher_test
