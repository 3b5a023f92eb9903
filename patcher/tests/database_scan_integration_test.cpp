// The chunk consistency scan, directly and through `patcher_tool db scan`,
// on files damaged with plain SQL by the sqlite3 tool.

#include <nlohmann/json.hpp>

#include "patcher/patch/database/consistency_scan.hpp"
#include "patcher/patch/database/consistency_verdicts.hpp"
#include "patcher/patch/database/planner_reads.hpp"
#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

// An empty `verdicts` means the scan must find nothing wrong. "1:overlap:50" reads as file 1,
// overlap, chunk at offset 50.
struct ScanCase {
  const char* name;
  std::string damage;                // SQL run with sqlite3 on a file with files 1 (size 100) and 2 (size 50)
  std::vector<std::string> verdicts;  // "path_id:kind:offset"
};

class ScanTest : public DatabaseTest {};

TEST_F(ScanTest, ToolReportsDamageWithTheRightKinds) {
  // Every case starts with file 1 covered from 0 to 60 of its 100 bytes and file 2 covered whole,
  // from 0 to 50. The columns of an inserted chunk are path_id, offset, id and size. A chunk at 50
  // therefore overlaps, because 50 < 60, while one at 60 with size 50 ends at 110, past 100. In
  // the case with two bad chunks the one at 90 would end at 140, but a single verdict is expected
  // for the file, from the lower offset.
  const std::vector<ScanCase> cases = {
      {"undamaged", "", {}},
      {"overlap", "INSERT INTO chunks VALUES(1, 50, 9, 40)", {"1:overlap:50"}},
      {"beyond the file", "INSERT INTO chunks VALUES(1, 60, 9, 50)", {"1:beyond_file_size:60"}},
      {"negative chunk size", "UPDATE chunks SET size = -5 WHERE path_id = 2", {"2:invalid_metadata:0"}},
      {"negative file size", "UPDATE files SET size = -1 WHERE path_id = 1", {"1:invalid_metadata:0"}},
      {"overlap wins over a later chunk past the end",
       "INSERT INTO chunks VALUES(1, 50, 9, 5); INSERT INTO chunks VALUES(1, 90, 8, 50)", {"1:overlap:50"}},
      {"orphans are counted, not reported", "INSERT INTO chunks VALUES(77, -3, 9, -1)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, so damage from one case cannot leak into the next.
    auto path = db_path(std::string(c.name) + ".db");
    auto db = open_write(path);
    ASSERT_TRUE(run(db.UpdateFile(FileRow{1, "a", 100, 0, 0, "", 1, 1, 1, 1, 0})));
    ASSERT_TRUE(run(db.UpdateFile(FileRow{2, "b", 50, 0, 0, "", 1, 1, 1, 1, 0})));
    ASSERT_TRUE(run(db.UpdateFileChunks({{1, 0, 1, 60}, {2, 0, 2, 50}})));
    // The database is closed first because two other processes, sqlite3 and then patcher_tool,
    // open the file from here on.
    close(std::move(db));
    if (!c.damage.empty()) sqlite3(path, c.damage);
    auto r = testing_support::run_command({testing_support::built_program("patcher_tool"), "db", "scan", path.string()});
    // Damage in the data is a finding, not a failure: the tool exits with 0 in every case here.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = nlohmann::json::parse(r.out);
    std::vector<std::string> got;
    for (const auto& v : out["verdicts"]) {
      got.push_back(std::to_string(v["path_id"].get<std::int64_t>()) + ":" + v["kind"].get<std::string>() + ":" +
                    std::to_string(v["offset"].get<std::int64_t>()));
    }
    // Comparing the whole vectors also checks the number and order of the verdicts.
    EXPECT_EQ(got, c.verdicts);
    // The two counts match only because no case expects more than one verdict for the same file.
    EXPECT_EQ(out["summary"]["inconsistent_files"].get<std::size_t>(), c.verdicts.size());
    // A lower bound is enough for all cases: the damage adds or alters chunks but removes none of
    // the two written above.
    EXPECT_GE(out["summary"]["chunk_count"].get<std::int64_t>(), 2);
  }
}

// The file was never created, so opening fails before any scan. The error chain goes to standard
// error, outermost message first and one message to a line, and the exit code is 1.
TEST_F(ScanTest, ToolPrintsTheErrorChainForAnUnopenableFile) {
  auto r = testing_support::run_command(
      {testing_support::built_program("patcher_tool"), "db", "scan", (dir / "absent.db").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error loading patch database\nFile does not exist\n");
}

TEST_F(ScanTest, FastPathAgreesWithTheExactQueryAndVerdictsFollowKinds) {
  auto db = open_write(db_path());
  ASSERT_TRUE(run(db.UpdateFile(FileRow{1, "a", 100, 0, 0, "", 1, 1, 1, 1, 0})));
  // The second chunk is empty and starts at 100, exactly where the first chunk and the file both
  // end. Since 100 is not below the previous end and 100 + 0 does not exceed the size, this
  // boundary must count as consistent on both paths.
  ASSERT_TRUE(run(db.UpdateFileChunks({{1, 0, 1, 100}, {1, 100, 2, 0}})));
  for (bool exact : {false, true}) {
    consistency_scan::Path taken{};
    auto scan = run(on_pool(db.pool(), [&](Connection& c) {
      return consistency_scan::execute(c, {}, {.force_exact = exact}, &taken);
    }));
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->issues.empty());
    EXPECT_EQ(scan->chunk_count, 2);
    // A forced exact scan reports the same path value as one that fell back, even though the
    // metadata here is healthy.
    EXPECT_EQ(taken, exact ? consistency_scan::Path::UnhealthyMetadata : consistency_scan::Path::Fast);
  }
  // This scan result is built by hand, so the verdicts are checked apart from the database. They
  // are keyed by path_id, and only the overlap text carries the offset.
  ChunkConsistencyScan s{{{1, 50, ChunkConsistencyIssueKind::Overlap}, {2, 0, ChunkConsistencyIssueKind::BeyondFileSize}}, 3};
  auto v = verdicts_from_scan(s);
  EXPECT_EQ(v.at(1).to_string(), "Overlapping chunk at offset 50");
  EXPECT_EQ(v.at(2).to_string(), "Too many chunks in database");
  // The rows are still healthy, so the only thing that can make this scan fail is the token.
  runtime::CancellationToken token;
  token.cancel();
  auto cancelled = run(db.ScanChunkConsistency(token));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<PatcherError::Cancelled>());
  close(std::move(db));
}


// The consistency scan hands the planner's chunk rows to a read queued
// behind it only when it read them all, healthy, with integer ids; the read
// then returns those rows, and otherwise reads (and fails) as it would alone.
TEST_F(ScanTest, TheScanHandsTheChunkRowsOnOnlyWhenItReadThemAll) {
  // The two flags are separate: an overlap stops the handover, yet the plain read of the same rows
  // succeeds.
  struct Case {
    const char* name;
    std::string damage;  // SQL run with sqlite3 after the rows are written
    bool handed_over;
    bool read_fails;
  };
  const std::vector<Case> cases = {
      {"healthy", "", true, false},
      {"an overlap sends the scan to its exact query", "INSERT INTO chunks VALUES(1, 50, 9, 40)", false, false},
      {"an id that is no integer", "UPDATE chunks SET id = 'x' WHERE path_id = 2", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = db_path(std::string(c.name) + ".db");
    {
      auto db = open_write(path);
      ASSERT_TRUE(run(db.UpdateFile(FileRow{1, "a", 100, 0, 0, "", 1, 1, 1, 1, 0})));
      ASSERT_TRUE(run(db.UpdateFile(FileRow{2, "b", 50, 0, 0, "", 1, 1, 1, 1, 0})));
      ASSERT_TRUE(run(db.UpdateFileChunks({{1, 0, 7, 60}, {1, 60, 8, 40}, {2, 0, 9, 50}})));
      close(std::move(db));
    }
    if (!c.damage.empty()) sqlite3(path, c.damage);
    auto db = open_write(path);
    // The read without a handoff is the yardstick for both halves below.
    auto alone = run(planner_reads::enumerate_source_chunks_with_canceler(db, {}));
    ASSERT_EQ(bool(alone), !c.read_fails);

    auto handoff = std::make_shared<ChunkRowsHandoff>();
    // The scan itself succeeds in every case, also with a text id; only the handover is withheld.
    ASSERT_TRUE(run(db.ScanChunkConsistency(std::nullopt, handoff)));
    // Taking the rows directly shows what the scan offered. The second half then needs a new
    // handoff and another scan, with the real read as the taker.
    auto offered = handoff->take();
    EXPECT_EQ(offered.has_value(), c.handed_over);
    if (offered) EXPECT_EQ(*offered, *alone);

    // The read behind the scan gives what it gives alone.
    handoff = std::make_shared<ChunkRowsHandoff>();
    ASSERT_TRUE(run(db.ScanChunkConsistency(std::nullopt, handoff)));
    auto behind = run(planner_reads::enumerate_source_chunks_with_canceler(db, {}, handoff));
    ASSERT_EQ(bool(behind), !c.read_fails);
    if (behind) EXPECT_EQ(*behind, *alone);
    close(std::move(db));
  }
}

TEST_F(ScanTest, AReadAheadOfTheScanReadsItselfAndACancelledOneTakesNothing) {
  auto db = open_write(db_path());
  ASSERT_TRUE(run(db.UpdateFile(FileRow{1, "a", 100, 0, 0, "", 1, 1, 1, 1, 0})));
  ASSERT_TRUE(run(db.UpdateFileChunks({{1, 0, 7, 100}})));
  // A source row holds path_id, offset and id but no size, so the chunk {1, 0, 7, 100} comes back
  // as {1, 0, 7}.
  const std::vector<SourceChunkRow> stored = {{1, 0, 7}};

  // Offered rows are what the read returns, not a read of its own.
  auto handoff = std::make_shared<ChunkRowsHandoff>();
  // No such row is stored, so getting it back proves that the read did not query the database.
  handoff->offer({{5, 5, 5}});
  auto taken = run(planner_reads::enumerate_source_chunks_with_canceler(db, {}, handoff));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::vector<SourceChunkRow>{{5, 5, 5}}));

  // The read first: it reads, and the scan after it no longer collects.
  handoff = std::make_shared<ChunkRowsHandoff>();
  auto first = run(planner_reads::enumerate_source_chunks_with_canceler(db, {}, handoff));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, stored);
  // Once a read has come and gone, nobody is left to use the rows. The later scan sees this and
  // offers nothing, although its data is healthy.
  EXPECT_FALSE(handoff->wanted());
  ASSERT_TRUE(run(db.ScanChunkConsistency(std::nullopt, handoff)));
  EXPECT_FALSE(handoff->take());

  handoff = std::make_shared<ChunkRowsHandoff>();
  // Rows are ready to be taken, yet the fired token must win over them.
  handoff->offer(stored);
  runtime::CancellationToken token;
  token.cancel();
  auto cancelled = run(planner_reads::enumerate_source_chunks_with_canceler(db, token, handoff));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<PatcherError::Cancelled>());
  close(std::move(db));
}

}  // namespace
}  // namespace patcher::patch::database::test
