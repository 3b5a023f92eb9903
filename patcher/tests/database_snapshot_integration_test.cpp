// The planner's input snapshot on a database opened for reading (two
// connections), by input form.

#include "patcher/patch/database/planning_input_read.hpp"
#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

using planning_input_read::read_planning_input_snapshot;

class SnapshotTest : public DatabaseTest {
 protected:
  // Writes the rows through a writing database, damages the closed file if asked, and reopens it
  // for reading. File 2 is written before file -1, so sorted results must come from the reads.
  // Path 9 has a chunk but no file row.
  std::shared_ptr<const PatchDatabase> reader(const std::string& damage = "") {
    auto path = db_path();
    auto db = open_write(path);
    EXPECT_TRUE(run(db.UpdateFile(FileRow{2, "b", 10, 0, 0, "", 1, 1, 1, 1, 0})));
    EXPECT_TRUE(run(db.UpdateFile(FileRow{-1, "a", 10, 0, 0, "", 1, 1, 1, 1, 0})));
    EXPECT_TRUE(run(db.UpdateFileChunks({{2, 0, 5, 10}, {9, 0, 6, 1}, {-1, 0, 7, 10}})));
    close(std::move(db));
    if (!damage.empty()) sqlite3(path, damage);
    auto opened = run(PatchDatabase::OpenRead(path, {}, blocking));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return *opened;
  }
};

TEST_F(SnapshotTest, DatabaseFormReadsBothListsInOrder) {
  auto db = reader();
  auto snap = run(read_planning_input_snapshot(PlanningInputDatabase{}, db, {}));
  ASSERT_TRUE(snap) << snap.error().to_string();
  ASSERT_EQ(snap->files.rows->size(), 2u);
  EXPECT_EQ(snap->files.rows->front().path_id, -1);
  // The file list refers to its database weakly, and locking it must lead back to the same object.
  EXPECT_EQ(snap->files.database.lock(), db);
  // The order is by signed path_id, and the chunk of path 9 is listed although it has no file.
  EXPECT_EQ(snap->source_chunks, (std::vector<SourceChunkRow>{{-1, 0, 7}, {2, 0, 5}, {9, 0, 6}}));
}

TEST_F(SnapshotTest, FailingChunkReadIsReportedNotTheCancellationItCaused) {
  // Only the chunk list is damaged, so the file read can still succeed or be cancelled by the
  // other's failure. The SQLite error has to win.
  auto db = reader("UPDATE chunks SET id = 'text' WHERE path_id = 9");
  auto snap = run(read_planning_input_snapshot(PlanningInputDatabase{}, db, {}));
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().is<PatcherError::Sqlite>()) << snap.error().to_string();
}

TEST_F(SnapshotTest, FormsAndCancellation) {
  auto db = reader();
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // A full snapshot needs no read, so it is returned even with a fired token.
  auto given = run(read_planning_input_snapshot(PlanningInputSnapshot{{db, nullptr}, {{1, 2, 3}}}, db, cancelled));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->source_chunks.size(), 1u);
  // This form still lacks the chunks, so the token stops it, with context added to the error.
  auto files_form = run(read_planning_input_snapshot(FileSnapshot{db, nullptr}, db, cancelled));
  ASSERT_FALSE(files_form);
  EXPECT_EQ(files_form.error().chain(), (std::vector<std::string>{"Error streaming chunks", "Operation cancelled"}));
  auto database_form = run(read_planning_input_snapshot(PlanningInputDatabase{}, db, cancelled));
  ASSERT_FALSE(database_form);
  EXPECT_TRUE(database_form.error().is<PatcherError::Cancelled>());
}

}  // namespace
}  // namespace patcher::patch::database::test
