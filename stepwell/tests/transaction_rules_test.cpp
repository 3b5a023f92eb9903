// The rules of the migration transaction, in process: what each action does
// from each state the recovery folder can be in (exit code, message and the
// state left behind), and the refusals that stop an action before it changes
// anything.
#include "stepwell/engine/context_file.hpp"
#include "stepwell/engine/entry.hpp"
#include "stepwell/engine/recovery.hpp"
#include "stepwell/engine/transaction.hpp"
#include "support/transaction_machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using namespace stepwell;
namespace sw = stepwell::windows;
using stepwell::testing::kDir;
using stepwell::testing::kFolderKey;
using stepwell::testing::Machine;

// Keys of the in-memory tree (upper case).
const std::string kLauncherKey = "C:\\GAMES\\LAUNCHER\\ORVALINDE LAUNCHER.EXE";
const std::string kLegacyKey = "C:\\GAMES\\LAUNCHER\\FFMPEG.DLL";
const std::string kFolder = std::string(kDir) + "\\.orvalinde-migration";
constexpr const char* kOldLauncher = "old Orvalinde Launcher.exe";
constexpr const char* kNewLauncher = "new launcher";

std::optional<Journal> journal_on_disk(Machine& m) {
  auto found = m.run([&](sw::Platform& p) -> std::expected<std::optional<Journal>, std::string> {
    auto in = check_migration_context(p, kDir, m.context);
    if (!in) return std::unexpected(in.error());
    return open_recovery(p.fs, *in);
  });
  EXPECT_TRUE(found.has_value()) << found.error();
  return found ? *found : std::nullopt;
}

void set_stage(Machine& m, JournalStage stage) {
  auto journal = journal_on_disk(m);
  ASSERT_TRUE(journal.has_value());
  journal->stage = stage;
  auto written = m.run([&](sw::Platform& p) { return write_journal(p.fs, Installation{kDir, m.context}, *journal); });
  ASSERT_TRUE(written.has_value()) << written.error();
}

// The installer's context file, for runs through the entry.
std::u16string context_file(Machine& m) {
  const std::string temp = "C:\\Users\\player\\AppData\\Local\\Temp";
  m.context.temp = temp;
  m.context.local = "C:\\Users\\player\\AppData\\Local";
  m.context.roaming = "C:\\Users\\player\\AppData\\Roaming";
  m.context.desktop = "C:\\Users\\player\\Desktop";
  m.context.programs = "C:\\Users\\player\\Start Menu\\Programs";
  for (auto folder : {"C:\\Users", "C:\\Users\\player", "C:\\Users\\player\\AppData", "C:\\Users\\player\\AppData\\Local",
                      temp.c_str()})
    m.files.add_directory(folder);
  m.files.add_file(temp + "\\ctx.ini", encode_context(m.context));
  return u"C:\\Users\\player\\AppData\\Local\\Temp\\ctx.ini";
}

RunResult run_action(Machine& m, const std::u16string& output, std::u16string action) {
  const std::vector<std::u16string> line = {u"stepwell.exe", u"-Action", std::move(action), u"-Output", output,
                                            u"-Directory", u"C:\\Games\\Launcher"};
  return m.run([&](sw::Platform& p) { return run(p, line); });
}

// Every state of the recovery folder crossed with the three transaction
// actions. In every state the installer has already changed the launcher
// binary; "launcher" is its content afterwards (the old one only when a
// prepared migration was undone), "legacy" whether the previous generation's
// files are still there (gone only when a commit was made final).
TEST(StepwellTransactionRules, StageByAction) {
  enum class State { none, empty_folder, backing_up, prepared, committed, rolled_back };
  struct Case {
    State state;
    const char* action;
    int exit_code;
    std::string message;
    std::optional<JournalStage> after;
    const char* launcher;
    bool legacy;
  };
  const std::string missing = "Missing migration recovery journal.";
  const std::string not_prepared = "The migration transaction is not prepared for commit.";
  const std::string already = "The migration was already committed; nothing was restored.";
  using S = State;
  using J = JournalStage;
  const Case cases[] = {
      {S::none, "begin", 0, "", J::prepared, kNewLauncher, true},
      {S::none, "commit", 1, missing, std::nullopt, kNewLauncher, true},
      {S::none, "rollback", 0, "", std::nullopt, kNewLauncher, true},
      {S::empty_folder, "begin", 0, "", J::prepared, kNewLauncher, true},
      {S::empty_folder, "commit", 1, missing, std::nullopt, kNewLauncher, true},
      {S::empty_folder, "rollback", 0, "", std::nullopt, kNewLauncher, true},
      // Backing up: the installation was not touched yet, so the backups are
      // dropped, never put back.
      {S::backing_up, "begin", 0, "", J::prepared, kNewLauncher, true},
      {S::backing_up, "commit", 1, not_prepared, J::backing_up, kNewLauncher, true},
      {S::backing_up, "rollback", 0, "", std::nullopt, kNewLauncher, true},
      // Prepared: begin undoes the earlier migration, then backs up afresh.
      {S::prepared, "begin", 0, "", J::prepared, kOldLauncher, true},
      {S::prepared, "commit", 0, "", std::nullopt, kNewLauncher, false},
      {S::prepared, "rollback", 0, "", std::nullopt, kOldLauncher, true},
      // Committed: only ever finished, never undone.
      {S::committed, "begin", 0, "", J::prepared, kNewLauncher, false},
      {S::committed, "commit", 0, "", std::nullopt, kNewLauncher, false},
      {S::committed, "rollback", 2, already, std::nullopt, kNewLauncher, false},
      {S::rolled_back, "begin", 0, "", J::prepared, kNewLauncher, true},
      {S::rolled_back, "commit", 1, not_prepared, J::rolled_back, kNewLauncher, true},
      {S::rolled_back, "rollback", 0, "", std::nullopt, kNewLauncher, true},
  };
  for (const auto& c : cases) {
    const char* names[] = {"none", "empty folder", "backing_up", "prepared", "committed", "rolled_back"};
    const std::string label = std::string(names[static_cast<int>(c.state)]) + " " + c.action;
    Machine m;
    m.accounts.elevated = true;  // a rollback is allowed to restore a machine's files
    const auto output = context_file(m);
    if (c.state >= S::backing_up) {
      ASSERT_EQ(run_action(m, output, u"begin").exit_code, 0) << label;
      m.installer_changes();
      if (c.state == S::backing_up) set_stage(m, J::backing_up);
      if (c.state == S::committed) set_stage(m, J::committed);
      if (c.state == S::rolled_back) set_stage(m, J::rolled_back);
    } else {
      m.installer_changes();
      if (c.state == S::empty_folder) m.files.add_directory(kFolder);
    }
    std::u16string action(c.action, c.action + std::char_traits<char>::length(c.action));
    RunResult r = run_action(m, output, action);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << label;
    auto after = journal_on_disk(m);
    EXPECT_EQ(after ? std::optional<J>(after->stage) : std::nullopt, c.after) << label;
    ASSERT_TRUE(m.files.tree().contains(kLauncherKey)) << label;
    EXPECT_EQ(m.files.tree().at(kLauncherKey).bytes, c.launcher) << label;
    EXPECT_EQ(m.files.tree().contains(kLegacyKey), c.legacy) << label;
  }
}

// Refusals: each stops its action with its message, and neither the files
// (an empty recovery folder aside, which counts as no journal) nor the
// registration have changed.
TEST(StepwellTransactionRules, RefusalsChangeNothing) {
  using Act = std::function<std::expected<void, std::string>(sw::Platform&, Machine&)>;
  const Act do_begin = [](sw::Platform& p, Machine& m) { return begin(p, kDir, m.context); };
  const Act do_rollback = [](sw::Platform& p, Machine& m) -> std::expected<void, std::string> {
    auto r = rollback(p, kDir, m.context);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto prepared = [](Machine& m) {
    ASSERT_TRUE(m.run([&](sw::Platform& p) { return begin(p, kDir, m.context); }).has_value());
    m.installer_changes();
  };
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    Act act;
    std::string message;
    std::vector<std::string> left = {};  // what a stopped process left behind, kept as it is
  };
  const std::string not_regular = "An owned launcher binary is not a regular file.";
  const std::string unknown_folder = "An unknown migration recovery directory already exists.";
  const std::string mismatch = "The migration context does not match the installation or original user.";
  const std::string unavailable = "The installation directory is unavailable.";
  const Case cases[] = {
      {"begin: an owned binary is a directory",
       [](Machine& m) { m.files.add_directory(std::string(kDir) + "\\uninstall.exe"); }, do_begin, not_regular},
      {"rollback: the installer left an owned binary as a directory",
       [&](Machine& m) {
         prepared(m);
         m.files.add_directory(std::string(kDir) + "\\uninstall.exe");
       },
       do_rollback, not_regular},
      {"rollback: a listed backup has vanished",
       [&](Machine& m) {
         prepared(m);
         ASSERT_TRUE(m.files.delete_file(kFolder + "\\Duskline.exe").has_value());
       },
       do_rollback, "Missing recovery file: Duskline.exe"},
      // A process being stopped writes into the recovery folder, or puts a
      // file in its place, after the folder was found empty.
      {"begin: the folder fills while processes stop",
       [](Machine& m) {
         m.files.add_directory(kFolder);
         m.processes.on_snapshot = [&m] { m.files.add_file(kFolder + "\\crash.dmp", "dump"); };
       },
       do_begin, unknown_folder, {kFolderKey, kFolderKey + "\\CRASH.DMP"}},
      {"begin: a file takes the folder's name while processes stop",
       [](Machine& m) { m.processes.on_snapshot = [&m] { m.files.add_file(kFolder, "log"); }; }, do_begin,
       unknown_folder, {kFolderKey}},
      {"begin: the original user is a service account", [](Machine& m) { m.context.sid = "S-1-5-18"; }, do_begin,
       mismatch},
      {"begin: the context names another directory", [](Machine& m) { m.context.directory = "C:\\Games\\Other"; },
       do_begin, mismatch},
      {"begin: the installation directory is gone",
       [](Machine& m) { m.context.directory = "C:\\Games\\Gone"; },
       [](sw::Platform& p, Machine& m) { return begin(p, "C:\\Games\\Gone", m.context); }, unavailable},
      {"begin: the installation directory is a file",
       [](Machine& m) {
         m.files.add_file("C:\\Games\\Plain", "x");
         m.context.directory = "C:\\Games\\Plain";
       },
       [](sw::Platform& p, Machine& m) { return begin(p, "C:\\Games\\Plain", m.context); }, unavailable},
  };
  for (const auto& c : cases) {
    Machine m;
    c.setup(m);
    const auto files = m.tree();
    const auto registry = m.registry();
    auto r = m.run([&](sw::Platform& p) { return c.act(p, m); });
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    auto now = m.tree();
    for (const auto& key : c.left) EXPECT_EQ(now.erase(key), 1u) << c.name << ": " << key;
    EXPECT_EQ(now, files) << c.name;
    EXPECT_EQ(m.registry(), registry) << c.name;
  }
}

}  // namespace
