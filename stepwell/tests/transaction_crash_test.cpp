// Crash the transaction at every numbered mutating call (files and registry
// share the numbering), reboot, run the recovery action: every run ends in
// exactly the original or exactly the migrated state.
#include "stepwell/engine/context_file.hpp"
#include "stepwell/engine/entry.hpp"
#include "stepwell/engine/registration.hpp"
#include "stepwell/engine/transaction.hpp"
#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/sid.hpp"
#include "support/memory_files.hpp"
#include "support/transaction_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace stepwell;
namespace sw = stepwell::windows;
using stepwell::testing::Crash;
using stepwell::testing::MemoryFiles;
using stepwell::testing::Machine;
using stepwell::testing::kDir;
using stepwell::testing::kFolderKey;

bool ok_begin(sw::Platform& p, Machine& m) { return begin(p, kDir, m.context).has_value(); }

TEST(StepwellTransactionCrash, BeginAtEveryCallThenRollback) {
  Machine reference;
  const auto original_files = reference.files.tree();
  const auto original_registry = reference.registry();
  const int before = reference.files.calls();
  ASSERT_TRUE(reference.run([&](sw::Platform& p) { return ok_begin(p, reference); }));
  const int total = reference.files.calls() - before;
  ASSERT_GT(total, 5);
  for (int n = 1; n <= total; ++n) {
    Machine m;
    m.files.crash_at = m.files.calls() + n;
    EXPECT_THROW(m.run([&](sw::Platform& p) { return ok_begin(p, m); }), Crash) << n;
    m.files.reboot();
    auto r = m.run([&](sw::Platform& p) { return rollback(p, kDir, m.context); });
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error();
    EXPECT_EQ(m.tree(), original_files) << n;
    EXPECT_EQ(m.registry(), original_registry) << n;
  }
}

TEST(StepwellTransactionCrash, BeginAtEveryCallThenBeginAgain) {
  for (int n = 1;; ++n) {
    Machine m;
    m.files.crash_at = n;
    bool crashed = false;
    try {
      m.run([&](sw::Platform& p) { return ok_begin(p, m); });
    } catch (const Crash&) {
      crashed = true;
    }
    if (!crashed) break;
    m.files.reboot();
    ASSERT_TRUE(m.run([&](sw::Platform& p) { return ok_begin(p, m); })) << n;
    m.installer_changes();
    auto done = m.run([&](sw::Platform& p) { return commit(p, kDir, m.context); });
    ASSERT_EQ(done.kind, CommitOutcome::done) << n << ": " << done.message;
  }
}

// From a prepared migration with the installer's changes made, a crash at
// every call of `action`, then the recovery action run to the end.
void crash_loop(const char* name, bool commit_action, bool migrated) {
  auto act = [&](Machine& m) {
    return m.run([&](sw::Platform& p) {
      if (commit_action) return commit(p, kDir, m.context).kind == CommitOutcome::done;
      return rollback(p, kDir, m.context).has_value();
    });
  };
  auto prepared = [&](Machine& m) {
    EXPECT_TRUE(m.run([&](sw::Platform& p) { return ok_begin(p, m); }));
    m.installer_changes();
  };
  Machine reference;
  const auto original_files = reference.tree();
  const auto original_registry = reference.registry();
  prepared(reference);
  const int before = reference.files.calls();
  ASSERT_TRUE(act(reference)) << name;
  const int total = reference.files.calls() - before;
  const auto end_files = migrated ? reference.tree() : original_files;
  const auto end_registry = migrated ? reference.registry() : original_registry;
  for (int n = 1; n <= total; ++n) {
    Machine m;
    prepared(m);
    m.files.crash_at = m.files.calls() + n;
    EXPECT_THROW(act(m), Crash) << name << " " << n;
    m.files.reboot();
    // A commit is final once `committed` is on disk; before that a second
    // commit does the whole of it. A rollback is simply run again. Only a
    // crash at the very last step (the empty folder's removal) leaves
    // nothing to do, which a second commit reports as a missing journal.
    bool again = act(m);
    EXPECT_TRUE(again || (n == total && m.files.tree().contains(kFolderKey))) << name << " " << n;
    EXPECT_EQ(m.tree(), end_files) << name << " " << n;
    EXPECT_EQ(m.registry(), end_registry) << name << " " << n;
  }
}

TEST(StepwellTransactionCrash, CommitAtEveryCall) { crash_loop("commit", true, true); }
TEST(StepwellTransactionCrash, RollbackAtEveryCall) { crash_loop("rollback", false, false); }

}  // namespace

namespace {

// A crash in the recovery run too, sampled: after a first crash at every
// other call of an action, the recovery is cut at one of its first four
// calls (where it starts to undo or finish), and a third run ends the job
// in the same state.
TEST(StepwellTransactionCrash, CrashDuringRecoveryToo) {
  auto run_begin = [](Machine& m) { return m.run([&](sw::Platform& p) { return ok_begin(p, m); }); };
  auto run_commit = [](Machine& m) {
    return m.run([&](sw::Platform& p) { return commit(p, kDir, m.context).kind == CommitOutcome::done; });
  };
  auto run_rollback = [](Machine& m) {
    return m.run([&](sw::Platform& p) { return rollback(p, kDir, m.context).has_value(); });
  };
  auto nothing = [](Machine&) {};
  auto prepared = [&](Machine& m) {
    EXPECT_TRUE(run_begin(m));
    m.installer_changes();
  };
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    std::function<bool(Machine&)> act, recover;
    bool migrated;
  };
  const Case cases[] = {{"begin", nothing, run_begin, run_rollback, false},
                        {"commit", prepared, run_commit, run_commit, true},
                        {"rollback", prepared, run_rollback, run_rollback, false}};
  for (const auto& c : cases) {
    Machine reference;
    const auto original_files = reference.tree();
    const auto original_registry = reference.registry();
    c.setup(reference);
    const int before = reference.files.calls();
    ASSERT_TRUE(c.act(reference)) << c.name;
    const int total = reference.files.calls() - before;
    const auto end_files = c.migrated ? reference.tree() : original_files;
    const auto end_registry = c.migrated ? reference.registry() : original_registry;
    int second_crashes = 0;
    int samples = 0;
    for (int n = 1; n <= total; n += 2, ++samples) {
      Machine m;
      c.setup(m);
      m.files.crash_at = m.files.calls() + n;
      EXPECT_THROW(c.act(m), Crash) << c.name << " " << n;
      m.files.reboot();
      m.files.crash_at = 1 + (n / 2) % 4;
      try {
        (void)c.recover(m);
      } catch (const Crash&) {
        ++second_crashes;
      }
      m.files.reboot();
      // Only a commit whose last change was already made finds no journal.
      auto inside = [](const auto& e) { return e.first.starts_with(kFolderKey + "\\"); };
      if (!c.recover(m)) EXPECT_FALSE(std::ranges::any_of(m.files.tree(), inside)) << c.name << " " << n;
      EXPECT_EQ(m.tree(), end_files) << c.name << " " << n;
      EXPECT_EQ(m.registry(), end_registry) << c.name << " " << n;
    }
    EXPECT_GE(second_crashes, samples / 2) << c.name;
  }
}

}  // namespace

namespace {

// Whether `wanted` occurs in `trace` in this order (other calls between).
bool in_order(const std::vector<std::string>& trace, const std::vector<std::string>& wanted) {
  auto at = trace.begin();
  for (const auto& w : wanted) {
    at = std::find(at, trace.end(), w);
    if (at == trace.end()) return false;
    ++at;
  }
  return true;
}

std::ptrdiff_t position(const std::vector<std::string>& trace, const std::string& call) {
  return std::find(trace.begin(), trace.end(), call) - trace.begin();
}

// The order of changes the transaction relies on, read from the call trace.
TEST(StepwellTransactionCrash, OrderOfChanges) {
  const std::string folder = kFolderKey + "\\";
  const std::string dir = "C:\\GAMES\\LAUNCHER\\";
  const std::string guid = "3B8E27C4-90D1-5F26-A7C3-61D0E4B95A28";

  Machine m;
  {
    sw::FileRegistry reg(m.world.root() / "registry", false);
    auto key = sw::registry::open_key(reg, RegistryScope::user, m.context.sid,
                                      "Software\\3b8e27c4-90d1-5f26-a7c3-61d0e4b95a28", true, true);
    ASSERT_TRUE(key && *key);
    std::vector<std::uint8_t> location;
    for (char ch : std::string_view(kDir)) location.insert(location.end(), {static_cast<std::uint8_t>(ch), 0});
    location.insert(location.end(), {0, 0});
    ASSERT_EQ(reg.set_value((*key)->get(), "InstallLocation", 1, location), sw::kSuccess);
  }
  ASSERT_TRUE(m.run([&](sw::Platform& p) { return ok_begin(p, m); }));
  m.installer_changes();
  m.files.trace.clear();
  ASSERT_EQ(m.run([&](sw::Platform& p) { return commit(p, kDir, m.context).kind; }), CommitOutcome::done);
  const auto& committed = m.files.trace;
  // `committed` is on disk before anything of the old generation goes; a
  // tree goes deepest first; the old registration goes after the files and
  // before the recovery folder, whose journal goes last.
  ASSERT_GE(committed.size(), 2u);
  EXPECT_EQ(committed[0], "create_file_durably " + folder + "JOURNAL.NEW");
  EXPECT_EQ(committed[1], "replace_file " + folder + "JOURNAL.NEW");
  EXPECT_TRUE(in_order(committed, {"delete_file " + dir + "FFMPEG.DLL", "delete_file " + dir + "LOCALES\\EN.PAK",
                                   "remove_directory " + dir + "LOCALES", "delete_key " + guid,
                                   "delete_file " + folder + "ORVALINDE LAUNCHER.EXE",
                                   "delete_file " + folder + "JOURNAL.JSON", "remove_directory " + kFolderKey}));

  Machine r;
  ASSERT_TRUE(r.run([&](sw::Platform& p) { return ok_begin(p, r); }));
  r.installer_changes();
  r.files.trace.clear();
  ASSERT_TRUE(r.run([&](sw::Platform& p) { return rollback(p, kDir, r.context).has_value(); }));
  const auto& rolled = r.files.trace;
  // Binaries come back through restore.new, a binary the migration added
  // goes, the registration is restored, and only then is `rolled_back`
  // written; the backups go after that, the journal last.
  EXPECT_TRUE(in_order(rolled, {"create_file_durably " + folder + "RESTORE.NEW", "replace_file " + folder + "RESTORE.NEW",
                                "create_file_durably " + folder + "RESTORE.NEW", "replace_file " + folder + "RESTORE.NEW",
                                "delete_file " + dir + "UNINSTALL.EXE", "set_value ", "delete_key ORVALINDE LAUNCHER",
                                "replace_file " + folder + "JOURNAL.NEW", "delete_file " + folder + "JOURNAL.JSON",
                                "remove_directory " + kFolderKey}));
  EXPECT_LT(position(rolled, "replace_file " + folder + "JOURNAL.NEW"),
            position(rolled, "delete_file " + folder + "ORVALINDE LAUNCHER.EXE"));
  EXPECT_LT(position(rolled, "replace_file " + folder + "JOURNAL.NEW"),
            position(rolled, "delete_file " + folder + "DUSKLINE.EXE"));
}

}  // namespace

namespace {

// The entry's own answer to a rollback of a machine installation asked
// without administrator rights: the whole code 740 (a process exit status
// keeps only its low eight bits, so the end-to-end test sees less of it).
TEST(StepwellTransactionEntry, RollbackOfAMachineInstallationWithoutElevation) {
  const std::string temp = "C:\\Users\\player\\AppData\\Local\\Temp";
  const std::u16string output = u"C:\\Users\\player\\AppData\\Local\\Temp\\ctx.ini";
  const std::vector<std::u16string> command_line = {u"stepwell.exe", u"-Action", u"rollback", u"-Output", output,
                                                    u"-Directory", u"C:\\Games\\Launcher"};
  auto machine_installation = [&](Machine& m) {
    m.context.scope = RegistryScope::machine;
    m.context.temp = temp;
    m.context.local = "C:\\Users\\player\\AppData\\Local";
    m.context.roaming = "C:\\Users\\player\\AppData\\Roaming";
    m.context.desktop = "C:\\Users\\player\\Desktop";
    m.context.programs = "C:\\Users\\player\\Start Menu\\Programs";
    for (auto folder : {"C:\\Users", "C:\\Users\\player", "C:\\Users\\player\\AppData",
                        "C:\\Users\\player\\AppData\\Local", temp.c_str()})
      m.files.add_directory(folder);
    m.files.add_file(temp + "\\ctx.ini", encode_context(m.context));
  };

  Machine m;
  machine_installation(m);
  ASSERT_TRUE(m.run([&](sw::Platform& p) { return ok_begin(p, m); }));
  m.installer_changes();
  const auto before = m.files.tree();
  const int calls = m.files.calls();
  RunResult refused = m.run([&](sw::Platform& p) { return run(p, command_line); });
  EXPECT_EQ(refused.exit_code, 740);
  EXPECT_EQ(refused.message, "Administrator permission is required to restore this installation.");
  EXPECT_EQ(m.files.tree(), before);
  EXPECT_EQ(m.files.calls(), calls);  // nothing was changed

  // With no journal there is nothing to undo, and elevation is not asked.
  Machine fresh;
  machine_installation(fresh);
  RunResult nothing = fresh.run([&](sw::Platform& p) { return run(p, command_line); });
  EXPECT_EQ(nothing.exit_code, 0) << nothing.message;
}

}  // namespace
