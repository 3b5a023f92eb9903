// Crash at every numbered mutating call of the journal's life (first write,
// backups, second write, removal): after the reboot the recovery folder is
// always one a later run accepts, and what it records is complete.
#include "stepwell/engine/recovery.hpp"
#include "support/memory_files.hpp"
#include "stepwell/tests/support/installation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace stepwell;
using stepwell::testing::Crash;
using stepwell::testing::MemoryFiles;

using stepwell::testing::installation;
using stepwell::testing::kDir;
using stepwell::testing::kFolderKey;
using stepwell::testing::kSid;

Journal journal(JournalStage stage) {
  Journal j;
  j.directory = kDir;
  j.stage = stage;
  j.sid = kSid;
  j.binaries = {"Orvalinde Launcher.exe", "Duskline.exe"};
  j.registration = {{std::string(kRegistrationKeys[0]), true, {{"Path", 1, std::string("C\0\0\0", 4)}}},
                    {std::string(kRegistrationKeys[1]), false, {}}};
  return j;
}

void fresh(MemoryFiles& fs) {
  fs.add_directory("C:\\Games");
  fs.add_directory(kDir);
  fs.add_file(std::string(kDir) + "\\Orvalinde Launcher.exe", "launcher-old");
  fs.add_file(std::string(kDir) + "\\Duskline.exe", "agent-old");
}

// The journal's part of starting a migration: folder, first write, backups, second write.
void prepare(MemoryFiles& fs) {
  auto in = installation();
  auto folder = resolve_installer_path(fs, in, kRecoveryDirectory);
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(make_recovery_directory(fs, *folder).has_value());
  ASSERT_TRUE(write_journal(fs, in, journal(JournalStage::backing_up)).has_value());
  for (const auto& name : journal(JournalStage::backing_up).binaries) {
    auto backup = recovery_file_path(fs, in, name);
    ASSERT_TRUE(copy_recovery_file(fs, std::string(kDir) + "\\" + name, *backup).has_value());
  }
  ASSERT_TRUE(write_journal(fs, in, journal(JournalStage::prepared)).has_value());
}

std::string file(const MemoryFiles& fs, const std::string& path) {
  auto it = fs.tree().find(path);
  return it == fs.tree().end() ? "<missing>" : it->second.bytes;
}

// After a crash and reboot: the folder loads, and once the stage says the
// backups are made they are all there byte for byte.
void expect_recoverable(MemoryFiles& fs, int n) {
  auto found = open_recovery(fs, installation());
  ASSERT_TRUE(found.has_value()) << "crash at " << n << ": " << found.error();
  if (*found && (*found)->stage == JournalStage::prepared) {
    EXPECT_EQ(file(fs, kFolderKey + "\\ORVALINDE LAUNCHER.EXE"), "launcher-old") << n;
    EXPECT_EQ(file(fs, kFolderKey + "\\DUSKLINE.EXE"), "agent-old") << n;
  }
  // Whatever stage was found, ending the transaction clears the folder.
  ASSERT_TRUE(remove_recovery_directory(fs, installation()).has_value()) << n;
  EXPECT_FALSE(fs.tree().contains(kFolderKey)) << n;
  EXPECT_EQ(file(fs, "C:\\GAMES\\LAUNCHER\\DUSKLINE.EXE"), "agent-old") << n;
}

TEST(StepwellRecoveryCrash, EveryCallOfPreparing) {
  MemoryFiles clean;
  fresh(clean);
  prepare(clean);
  const int total = clean.calls();
  ASSERT_GT(total, 6);
  for (int n = 1; n <= total; ++n) {
    MemoryFiles fs;
    fresh(fs);
    fs.crash_at = n;
    EXPECT_THROW(prepare(fs), Crash) << n;
    fs.reboot();
    expect_recoverable(fs, n);
  }
}

TEST(StepwellRecoveryCrash, EveryCallOfRemoval) {
  MemoryFiles prepared;
  fresh(prepared);
  prepare(prepared);
  const std::size_t before = prepared.trace.size();
  ASSERT_TRUE(remove_recovery_directory(prepared, installation()).has_value());
  const int total = static_cast<int>(prepared.trace.size() - before);
  for (int n = 1; n <= total; ++n) {
    MemoryFiles fs;
    fresh(fs);
    prepare(fs);
    fs.reboot();
    fs.crash_at = n;
    EXPECT_THROW((void)remove_recovery_directory(fs, installation()), Crash) << n;
    fs.reboot();
    auto found = open_recovery(fs, installation());
    ASSERT_TRUE(found.has_value()) << n << ": " << found.error();
    // journal.json goes last: while anything else is left, the journal is too.
    if (fs.tree().contains(kFolderKey) && !fs.list_directory(kFolderKey)->empty()) {
      ASSERT_TRUE(found->has_value()) << n;
      EXPECT_EQ((*found)->stage, JournalStage::prepared) << n;
    }
    ASSERT_TRUE(remove_recovery_directory(fs, installation()).has_value()) << n;
    EXPECT_FALSE(fs.tree().contains(kFolderKey)) << n;
  }
}

TEST(StepwellRecoveryCrash, WriteOrder) {
  MemoryFiles fs;
  fresh(fs);
  prepare(fs);
  // Each journal write creates and flushes journal.new, then replaces
  // journal.json with it; backups are made between the two writes.
  const std::vector<std::string> expected = {
      "create_directory " + kFolderKey,
      "create_file_durably " + kFolderKey + "\\JOURNAL.NEW",
      "replace_file " + kFolderKey + "\\JOURNAL.NEW",
      "create_file_durably " + kFolderKey + "\\ORVALINDE LAUNCHER.EXE",
      "create_file_durably " + kFolderKey + "\\DUSKLINE.EXE",
      "create_file_durably " + kFolderKey + "\\JOURNAL.NEW",
      "replace_file " + kFolderKey + "\\JOURNAL.NEW",
  };
  EXPECT_EQ(fs.trace, expected);
}

}  // namespace

namespace {

// A journal that opens but cannot be read is told apart from one that does
// not open.
TEST(StepwellJournalFile, ReadFailureAfterOpeningIsNamedAsSuch) {
  MemoryFiles fs;
  fresh(fs);
  const std::string path = std::string(kDir) + "\\journal.json";
  auto missing = read_journal_file(fs, path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Cannot open recovery journal: ")) << missing.error();

  fs.add_file(path, "{}");
  fs.unreadable.push_back(path);
  auto unreadable = read_journal_file(fs, path);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("Cannot read recovery journal: ")) << unreadable.error();
}

}  // namespace
