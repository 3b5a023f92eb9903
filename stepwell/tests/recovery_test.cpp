// The recovery folder on the POSIX layer: what open_recovery makes of each
// state it may find, the durable journal write, and the folder's removal.
#include "stepwell/engine/recovery.hpp"
#include "support/world.hpp"
#include "stepwell/tests/support/installation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace stepwell;
namespace sw = stepwell::windows;
namespace fs = std::filesystem;

using stepwell::testing::kDir;
// Exercises the recovery functions on a real host directory through the POSIX file layer. The
// fixture describes one installation and builds journals that match it, while put writes files
// straight into the recovery folder, so a state can be set up without the functions being tested.
// A test then calls one of those functions and compares both the error text and what remains on
// disk.
const std::string kDamaged = "An unknown or damaged migration recovery directory exists.";

class StepwellRecovery : public ::testing::Test {
 public:
  // The journal built below carries the same directory and SID as this installation, because
  // open_recovery rejects a journal made for another directory. Only the installation directory is
  // created, so a test starts without a recovery folder.
  StepwellRecovery() {
    install.directory = kDir;
    install.context.sid = stepwell::testing::kPlayerSid;
    install.context.directory = kDir;
    fs::create_directories(world.host(kDir));
  }
  Journal journal(JournalStage stage) const {
    Journal j;
    j.directory = kDir;
    j.stage = stage;
    j.sid = stepwell::testing::kPlayerSid;
    j.binaries = {"Duskline.exe"};
    j.registration = {{std::string(kRegistrationKeys[0]), false, {}}, {std::string(kRegistrationKeys[1]), false, {}}};
    return j;
  }
  // Dereferences the encoder's result unchecked, so journal(stage) must stay a journal that the
  // encoder accepts.
  std::string bytes(JournalStage stage) const { return *encode_journal(journal(stage)); }
  fs::path folder() const { return world.host(std::string(kDir) + "\\.orvalinde-migration"); }
  // StatesFound calls this just after deleting the folder, so it relies on write_file creating
  // missing parent folders.
  void put(std::string_view name, std::string_view content) const {
    world.write_file(std::string(kDir) + "\\.orvalinde-migration\\" + std::string(name), content);
  }

  stepwell::testing::World world;
  // Must stay below world: members are built in declaration order, and this initializer calls
  // world.drives().
  sw::PosixFileSystem files{sw::PosixFileSystemOptions{world.drives(), false, {}}};
  Installation install;
};

TEST_F(StepwellRecovery, StatesFound) {
  struct Case {
    const char* name;
    std::function<void(StepwellRecovery&)> make;
    std::optional<JournalStage> stage;  // the journal found, when no error
    std::string error;                  // empty: success
    // Checked after errors too. False means that the folder was never made, or that open_recovery
    // cleared it because it held only an unusable journal.new.
    bool folder_kept;
  };
  // Forty bytes leave the JSON cut off. As a lone journal.new this is a first write that never
  // finished, so the folder is cleared; as journal.json it is damage, which is reported and kept.
  const std::string torn = bytes(JournalStage::backing_up).substr(0, 40);
  const std::vector<Case> cases = {
      {"no folder", [](auto&) {}, std::nullopt, "", false},
      {"empty folder", [](auto& t) { fs::create_directories(t.folder()); }, std::nullopt, "", true},
      {"journal", [](auto& t) { t.put("journal.json", t.bytes(JournalStage::prepared)); }, JournalStage::prepared, "", true},
      {"journal with backups", [](auto& t) { t.put("journal.json", t.bytes(JournalStage::committed)); t.put("Duskline.exe", "b"); },
       JournalStage::committed, "", true},
      {"lone journal.new", [](auto& t) { t.put("journal.new", t.bytes(JournalStage::backing_up)); }, JournalStage::backing_up, "", true},
      {"lone journal.new prepared", [](auto& t) { t.put("journal.new", t.bytes(JournalStage::prepared)); }, std::nullopt,
       "An initial migration journal has an invalid recovery stage.", true},
      {"lone empty journal.new", [](auto& t) { t.put("journal.new", ""); }, std::nullopt, "", false},
      {"lone torn journal.new", [torn](auto& t) { t.put("journal.new", torn); }, std::nullopt, "", false},
      {"journal.new beside a backup", [](auto& t) { t.put("journal.new", t.bytes(JournalStage::backing_up)); t.put("Duskline.exe", "b"); },
       std::nullopt, kDamaged, true},
      {"foreign file", [](auto& t) { t.put("notes.txt", "x"); }, std::nullopt, kDamaged, true},
      {"journal.json a folder", [](auto& t) { fs::create_directories(t.folder() / "journal.json"); }, std::nullopt, kDamaged, true},
      {"lone journal.new a folder", [](auto& t) { fs::create_directories(t.folder() / "journal.new"); }, std::nullopt, kDamaged, true},
      {"folder is a file", [](auto& t) { t.world.write_file(std::string(kDir) + "\\.orvalinde-migration", "x"); }, std::nullopt,
       "Invalid migration recovery directory.", true},
      {"torn journal.json", [torn](auto& t) { t.put("journal.json", torn); }, std::nullopt, std::string(kInvalidJournal), true},
      {"journal of another directory", [](auto& t) {
         auto j = t.journal(JournalStage::prepared); j.directory = "C:\\Other"; t.put("journal.json", *encode_journal(j)); },
       std::nullopt, std::string(kInvalidJournal), true},
      {"journal at the size limit", [](auto& t) {
         // Padding with spaces keeps the JSON valid, so size is the only thing tested: exactly
         // kJournalLimit bytes load, and the next case's one extra byte is refused.
         auto b = t.bytes(JournalStage::prepared); b.resize(kJournalLimit, ' '); t.put("journal.json", b); },
       JournalStage::prepared, "", true},
      {"journal over the size limit", [](auto& t) {
         auto b = t.bytes(JournalStage::prepared); b.resize(kJournalLimit + 1, ' '); t.put("journal.json", b); },
       std::nullopt, "Migration recovery journal exceeds the supported size.", true},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the previous state has to go before the next is made.
    fs::remove_all(folder());
    c.make(*this);
    auto found = open_recovery(files, install);
    if (c.error.empty()) {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
      // There are two layers: the outer result says whether the call succeeded, the inner optional
      // whether a journal was found. No folder and an empty folder both succeed with no journal.
      EXPECT_EQ(found->has_value(), c.stage.has_value()) << c.name;
      if (*found && c.stage) EXPECT_EQ((*found)->stage, *c.stage) << c.name;
    } else {
      // An unexpected success becomes the text "success", so it shows up as a mismatch and error()
      // is not read from a result that has none.
      EXPECT_EQ(found ? std::string("success") : found.error(), c.error) << c.name;
    }
    EXPECT_EQ(fs::exists(folder()), c.folder_kept) << c.name;
  }
}

TEST_F(StepwellRecovery, WriteReplacesDurably) {
  fs::create_directories(folder());
  ASSERT_TRUE(write_journal(files, install, journal(JournalStage::backing_up)).has_value());
  // Stands for a journal.new left by an interrupted write; the next write has to replace it and
  // still finish.
  put("journal.new", "stale");
  ASSERT_TRUE(write_journal(files, install, journal(JournalStage::prepared)).has_value());
  EXPECT_EQ(stepwell::testing::read_host_file(folder() / "journal.json"), bytes(JournalStage::prepared));
  EXPECT_FALSE(fs::exists(folder() / "journal.new"));

  // A folder in the place of journal.new cannot be overwritten. The write must fail before it
  // touches journal.json, which therefore still says prepared.
  fs::create_directories(folder() / "journal.new");
  EXPECT_EQ(write_journal(files, install, journal(JournalStage::committed)).error(),
            "Expected an owned regular file; existing data was retained.");
  EXPECT_EQ(stepwell::testing::read_host_file(folder() / "journal.json"), bytes(JournalStage::prepared));
  // Cleared so that the next failure can come only from the journal's content.
  fs::remove(folder() / "journal.new");

  auto invalid = journal(JournalStage::committed);
  invalid.binaries = {"other.exe"};
  EXPECT_EQ(write_journal(files, install, invalid).error(), kInvalidJournal);
  EXPECT_EQ(stepwell::testing::read_host_file(folder() / "journal.json"), bytes(JournalStage::prepared));
}

TEST_F(StepwellRecovery, CopyIsExclusive) {
  world.write_file(std::string(kDir) + "\\Duskline.exe", "binary");
  fs::create_directories(folder());
  auto source = std::string(kDir) + "\\Duskline.exe";
  auto backup = *recovery_file_path(files, install, "Duskline.exe");
  ASSERT_TRUE(copy_recovery_file(files, source, backup).has_value());
  EXPECT_EQ(stepwell::testing::read_host_file(folder() / "Duskline.exe"), "binary");
  EXPECT_TRUE(copy_recovery_file(files, source, backup).error().starts_with("Cannot create recovery file: "));
  // The backup still exists here as well, so getting the read error shows that the source is read
  // before the target is created.
  EXPECT_TRUE(copy_recovery_file(files, source + "x", backup).error().starts_with("Cannot read recovery file: "));
  EXPECT_EQ(recovery_file_path(files, install, "other.exe").error(), "Invalid recovery file name.");
}

TEST_F(StepwellRecovery, RemovalChecksEveryEntryFirst) {
  // With no folder there is nothing to remove, and that counts as success.
  EXPECT_TRUE(remove_recovery_directory(files, install).has_value());
  put("journal.json", bytes(JournalStage::rolled_back));
  put("Duskline.exe", "b");
  put("notes.txt", "x");
  EXPECT_EQ(remove_recovery_directory(files, install).error(), "An unknown file exists in the migration recovery directory.");
  // The backup survives the refusal: one unknown name stops the removal before anything is
  // deleted.
  EXPECT_TRUE(fs::exists(folder() / "Duskline.exe"));
  fs::remove(folder() / "notes.txt");
  // A folder called restore.new gets a different error from notes.txt, and again the backup must
  // remain.
  fs::create_directories(folder() / "restore.new");
  EXPECT_EQ(remove_recovery_directory(files, install).error(), "Invalid recovery directory entry.");
  EXPECT_TRUE(fs::exists(folder() / "Duskline.exe"));
  fs::remove(folder() / "restore.new");
  // A backup without write permission must not block the removal.
  fs::permissions(folder() / "Duskline.exe", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_TRUE(remove_recovery_directory(files, install).has_value());
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
