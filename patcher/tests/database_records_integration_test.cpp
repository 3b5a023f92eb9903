// File and chunk records over a real database file.

#include "patcher/patch/database/chunk_operations.hpp"
#include "patcher/patch/database/file_operations.hpp"
#include "patcher/patch/database/planner_reads.hpp"
#include "patcher/patch/database/read_operation.hpp"
#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

// Checks the file and chunk record operations of PatchDatabase against a real file, through a
// writer that the fixture opens before each test and closes after it. Tests write rows with
// UpdateFile and UpdateFileChunks, run the operation under test and read the tables back to see
// what stayed. Three rules recur: a range starts at the chunk covering its start, a refused write
// leaves no partial rows, and an error tells which step failed. The last tests start many writes
// at once and check that they share transactions without sharing failures.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The database sits in an optional so that SetUp can create it late and TearDown can move it into
// the close.
class RecordsTest : public DatabaseTest {
 protected:
  void SetUp() override { db.emplace(open_write(db_path())); }
  void TearDown() override {
    if (db) close(std::move(*db));
  }
  // The fourth value is the timestamp, 5, which later tests expect to find again after an update.
  // The id and path are the parts the table may refuse: an id of 0 or an empty path.
  static FileRow file(std::int64_t id, std::string path, std::int64_t size = 100) {
    return FileRow{id, std::move(path), size, 5, 1, "", 1, 10, 20, 30, 2};
  }
  // A failed assertion in this helper returns from the helper alone, so the calling test runs on
  // with the failure recorded.
  void chunks(std::vector<ChunkRow> rows) { ASSERT_TRUE(run(db->UpdateFileChunks(std::move(rows)))); }
  // Reads from 0 to kMax and keeps the offsets in the order returned. A failed read is recorded as
  // a test failure and gives an empty list.
  std::vector<std::int64_t> offsets(std::int64_t path_id) {
    auto rows = run(db->EnumerateFileChunks(path_id, 0, kMax));
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> out;
    for (const auto& r : rows.value_or(std::vector<ChunkRow>{})) out.push_back(r.offset);
    return out;
  }
  std::optional<PatchDatabase> db;
};

TEST_F(RecordsTest, FileRowsRoundTripAndUpsertInPlace) {
  // Path ids are stored as signed numbers, so a negative one is valid and must come back
  // unchanged.
  FileRow link{-7, "bin/link", 0, 9, 0, "target", 0, 0, 0, 0, 0};
  EXPECT_EQ(run(db->UpdateFile(file(3, "a"))).value_or(0), 1u);
  EXPECT_EQ(run(db->UpdateFile(link)).value_or(0), 1u);
  chunks({{3, 0, 11, 100}});
  auto replaced = file(3, "a2", 200);
  EXPECT_EQ(run(db->UpdateFile(replaced)).value_or(0), 1u);
  EXPECT_EQ(run(db->GetFile(3)).value(), replaced);
  EXPECT_EQ(run(db->GetFile(-7)).value(), link);
  EXPECT_EQ(run(db->GetFile(99)).value(), std::nullopt);
  EXPECT_EQ(offsets(3), (std::vector<std::int64_t>{0})) << "an upsert keeps the file's chunk rows";
  // Signed order: negative ids first.
  auto all = run(planner_reads::enumerate_files_with_canceler(*db, {}));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].path_id, -7);
  // The fallback 9 differs from both expected counts, so an error cannot pass for "one row
  // removed" or "nothing to remove".
  EXPECT_EQ(run(db->RemoveFile(3)).value_or(9), 1u);
  EXPECT_EQ(run(db->RemoveFile(3)).value_or(9), 0u);
}

TEST_F(RecordsTest, InvalidFileRowsAreRefused) {
  for (const auto& bad : {file(0, "zero id"), file(4, "")}) {
    auto r = run(db->UpdateFile(bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PatcherError::Sqlite>());
  }
  EXPECT_TRUE(run(planner_reads::enumerate_files_with_canceler(*db, {})).value().empty());
}

TEST_F(RecordsTest, UndecodableRowFailsTheWholeEnumeration) {
  ASSERT_TRUE(run(db->UpdateFile(file(1, "a"))));
  // SQLite keeps text that is not a number as it is in an integer column, so the insert succeeds
  // and the size fails only on decoding. Row 1 is sound, yet the whole read must fail rather than
  // return a shortened list.
  ASSERT_TRUE(run(on_pool(db->pool(), [](Connection& c) {
    return exec(c, "INSERT INTO files VALUES(2,'b','not a number',0,0,'',0,0,0,0,0)");
  })));
  auto rows = run(planner_reads::enumerate_files_with_canceler(*db, {}));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is<PatcherError::Sqlite>());
}

TEST_F(RecordsTest, CancelledEnumerationReturnsNothing) {
  std::vector<FileRow> many;
  // Enough rows that a read which stops soon after row 300 can be told from one that ran to the
  // end.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(run(db->UpdateFile(file(i, "f" + std::to_string(i)))));
  runtime::CancellationToken token;
  token.cancel();
  auto rows = run(planner_reads::enumerate_files_with_canceler(*db, token));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is<PatcherError::Cancelled>());
  // Fired mid-read, between the row checks.
  runtime::CancellationToken mid;
  int decoded = 0;
  auto partial = run(sqlite_pool::run(db->pool(), mid, [&](Connection& c, const runtime::CancellationToken& t) {
    return read_operation::read(c, "SELECT path_id FROM files", {}, t, [&](const Statement& s) {
      // Cancels from inside the row callback. The token is looked at between rows at intervals, so
      // some rows after the 300th may still be decoded, but not all 1000, and the rows read so far
      // are discarded.
      if (++decoded == 300) mid.cancel();
      return s.column_int64(0);
    });
  }));
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().is<PatcherError::Cancelled>());
  EXPECT_LT(decoded, 1000);
}

struct RangeCase {
  const char* name;
  std::int64_t start, end;
  std::vector<std::int64_t> listed;  // EnumerateFileChunks
  std::uint64_t removed;             // RemoveFileChunks on a fresh copy
  std::vector<std::int64_t> left;
};

// A range takes the chunk covering its start and those beginning before its end. For 150 to 220,
// the chunk at 100 reaches 200 and covers 150, so 100 and 200 are taken. A chunk ending exactly at
// the start does not count: from 200, the chunk at 100 is left out. For 120 to 100 the covering
// chunk begins at 100, which is not below the end, so nothing matches.
TEST_F(RecordsTest, RangesFollowTheCoveringStart) {
  // P: (0,100) (100,100) (200,50)
  const std::vector<RangeCase> cases = {
      {"covered start", 150, 220, {100, 200}, 2, {0}},
      {"chunk ending at start", 200, 250, {200}, 1, {0, 100}},
      {"past the last chunk", 250, 300, {}, 0, {0, 100, 200}},
      {"covering start not below end", 120, 100, {}, 0, {0, 100, 200}},
      {"whole file", 0, kMax, {0, 100, 200}, 3, {}},
      {"almost whole file", 0, kMax - 1, {0, 100, 200}, 3, {}},
      {"to the end", 150, kMax, {100, 200}, 2, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(db->UpdateFile(file(1, "p", 250))));
    chunks({{1, 0, 1, 100}, {1, 100, 2, 100}, {1, 200, 3, 50}});
    auto listed = run(db->EnumerateFileChunks(1, c.start, c.end));
    ASSERT_TRUE(listed);
    std::vector<std::int64_t> got;
    for (const auto& r : *listed) got.push_back(r.offset);
    EXPECT_EQ(got, c.listed);
    // The removal must pick exactly the chunks that the listing gave for the same range; 99 stands
    // for an error.
    EXPECT_EQ(run(db->RemoveFileChunks(1, c.start, c.end)).value_or(99), c.removed);
    EXPECT_EQ(offsets(1), c.left);
    // Empties the file so that the next case starts from the same three chunks.
    ASSERT_TRUE(run(db->RemoveFileChunks(1, 0, kMax)));
  }
  EXPECT_EQ(run(db->RemoveFileChunks(77, 0, kMax)).value_or(9), 0u);
  EXPECT_TRUE(run(db->EnumerateFileChunks(77, 0, kMax)).value().empty());
  // All the ranges read together list what each lists alone, in order.
  ASSERT_TRUE(run(db->UpdateFile(file(1, "p", 250))));
  chunks({{1, 0, 1, 100}, {1, 100, 2, 100}, {1, 200, 3, 50}});
  std::vector<PatchDatabase::ChunkRange> ranges;
  for (const auto& c : cases) ranges.push_back({1, c.start, c.end});
  // An unknown file among the ranges still gets its own, empty entry, which keeps results and
  // ranges matched by index.
  ranges.push_back({77, 0, kMax});
  auto together = run(db->EnumerateFilesChunks(ranges));
  ASSERT_TRUE(together);
  ASSERT_EQ(together->size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::int64_t> got;
    for (const auto& r : (*together)[i]) got.push_back(r.offset);
    EXPECT_EQ(got, cases[i].listed) << cases[i].name;
  }
  EXPECT_TRUE(together->back().empty());
}

// The chunk begins at kMax - 7 and is 100 long, so its end does not fit into 64 signed bits. Both
// starts need that end, one at the chunk's offset and one inside it. Listing and removing must
// then report the overflow instead of wrapping to a negative end and missing the chunk.
TEST_F(RecordsTest, ExtentOverflowIsRefusedAndDeletesNothing) {
  ASSERT_TRUE(run(db->UpdateFile(file(1, "p"))));
  chunks({{1, kMax - 7, 1, 100}});
  for (auto start : {kMax - 7, kMax - 6}) {
    auto listed = run(db->EnumerateFileChunks(1, start, kMax));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), "Invalid data: Chunk extent overflows signed SQLite offset");
    auto removed = run(db->RemoveFileChunks(1, start, kMax - 1));
    ASSERT_FALSE(removed);
  }
  // Reading from 0 still works with this row present, which is how the test can see that it was
  // not deleted.
  EXPECT_EQ(offsets(1).size(), 1u);
}

TEST_F(RecordsTest, ChunkBatchWithAFailureInTheMiddleWritesNothing) {
  ASSERT_TRUE(run(db->UpdateFile(file(1, "p"))));
  std::vector<ChunkRow> rows;
  for (std::int64_t i = 0; i < 450; ++i) rows.push_back({1, i * 10, i + 1, 10});
  // The bad row sits in the middle, with 249 good rows before it, so an empty table afterwards
  // shows that the earlier ones were undone as well.
  rows[249].id = 0;  // refused by the table's check
  rows[249].path_id = -1;
  auto written = run(db->UpdateFileChunks(rows));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "Error updating chunk 0000000000000000 for file FFFFFFFFFFFFFFFF");
  EXPECT_TRUE(offsets(1).empty());
  // Puts a valid row back at the same place, 249 * 10 = 2490; its id need not follow the others.
  rows[249] = {1, 2490, 4779, 10};
  ASSERT_TRUE(run(db->UpdateFileChunks(rows)));
  EXPECT_EQ(offsets(1).size(), 450u);
  // Re-recording an offset replaces id and size.
  chunks({{1, 0, 4242, 5}});
  // The range 0 to 1 reaches just the chunk at offset 0.
  auto first = run(db->EnumerateFileChunks(1, 0, 1)).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ChunkRow{1, 0, 4242, 5}));
  EXPECT_EQ(offsets(1).size(), 450u);
  // An empty batch is a success, not an error.
  EXPECT_TRUE(run(db->UpdateFileChunks({})));
}

TEST_F(RecordsTest, ReplacingARangeIsAllOrNothing) {
  // P: (0,100) (100,100) (200,50); the replacement is (100, id 7, 60) (160, id 8, 40).
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::int64_t bad_id;  // 0 refuses the second new row
    std::vector<std::int64_t> left;
    std::optional<std::string> error;
    bool removing;
  };
  // In the covered-start case, 150 lies in the chunk at 100, so that chunk goes and the new rows
  // at 100 and 160 take its place without a key clash. Up to kMax the chunk at 200 goes too. A
  // refused row brings back the removed chunk at 100.
  const std::vector<Case> cases = {
      {"aligned range", 100, 200, 8, {0, 100, 160, 200}, std::nullopt, false},
      {"covered start takes the covering chunk", 150, 200, 8, {0, 100, 160, 200}, std::nullopt, false},
      {"to the end", 100, kMax, 8, {0, 100, 160}, std::nullopt, false},
      {"a refused row keeps the old rows", 100, 200, 0, {0, 100, 200},
       "Error updating chunk 0000000000000000 for file 0000000000000001", false},
      {"a refused removal records nothing", kMax - 1, kMax, 8, {0, 100, 200, kMax - 7},
       "Invalid data: Chunk extent overflows signed SQLite offset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(db->UpdateFile(file(1, "p", 250))));
    chunks({{1, 0, 1, 100}, {1, 100, 2, 100}, {1, 200, 3, 50}});
    // Only the last case needs this row: its start, kMax - 1, lies inside the chunk, so working
    // out what to remove overflows before any new row is written.
    if (c.removing) chunks({{1, kMax - 7, 9, 100}});
    auto replaced = run(db->ReplaceFileChunks(1, c.start, c.end, {{1, 100, 7, 60}, {1, 160, c.bad_id, 40}}));
    ASSERT_EQ(replaced.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(replaced.error().error.to_string(), *c.error);
      // The flag tells a failed removal from a failed insert.
      EXPECT_EQ(replaced.error().removing, c.removing);
    }
    EXPECT_EQ(offsets(1), c.left);
    // The connection is out of the transaction and takes the next write.
    ASSERT_TRUE(run(db->RemoveFileChunks(1, 0, kMax)));
  }
}

TEST_F(RecordsTest, FilesLookedUpTogetherComeInTheOrderAsked) {
  ASSERT_TRUE(run(db->UpdateFile(file(3, "c"))));
  ASSERT_TRUE(run(db->UpdateFile(file(-2, "b"))));
  // The result has one entry per id asked for: an unknown id gives an empty entry and a repeated
  // id gives its row twice.
  auto rows = run(db->GetFiles({3, 99, -2, 3}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::optional<FileRow>>{file(3, "c"), std::nullopt, file(-2, "b"), file(3, "c")}));
  EXPECT_TRUE(run(db->GetFiles({})).value().empty());
}

TEST_F(RecordsTest, LookUpAndUpdateWritesThePreparedRowOverTheStoredOne) {
  FileRow stored{3, "old", 100, 77, 3, "", 1, 10, 20, 30, 2};
  ASSERT_TRUE(run(db->UpdateFile(stored)));
  // The returned function owns a copy of the path, so it stays valid after this call has returned.
  // It also sets path_id, because a row that is missing starts from zeros and the table refuses id
  // 0.
  auto rename = [](std::string path) {
    return [path](FileRow& r) {
      r.path = path;
      r.path_id = 3;
      r.size = 5;
    };
  };
  // The stored time and permissions stay; a missing row starts from zeros.
  auto updated = run(db->LookUpAndUpdateFile(3, rename("new")));
  ASSERT_TRUE(updated) << updated.error().error.to_string();
  FileRow expected{3, "new", 5, 77, 3, "", 1, 10, 20, 30, 2};
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(run(db->GetFile(3)).value(), expected);
  auto fresh = run(db->LookUpAndUpdateFile(4, [](FileRow& r) {
    r.path = "fresh";
    r.path_id = 4;
  }));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(run(db->GetFile(4)).value(), (FileRow{4, "fresh", 0, 0, 0, "", 0, 0, 0, 0, 0}));
  // A row the table refuses fails in the write, and nothing changes.
  auto refused = run(db->LookUpAndUpdateFile(3, rename("")));
  ASSERT_FALSE(refused);
  // Row 3 was found, so the failure is reported as coming from the write and not from the lookup.
  EXPECT_FALSE(refused.error().lookup);
  EXPECT_TRUE(refused.error().error.is<PatcherError::Sqlite>());
  EXPECT_EQ(run(db->GetFile(3)).value(), expected);
}

// The row and the chunk rows of one write land together or not at all; a
// failure names the step it came from.
TEST_F(RecordsTest, AFileRowWrittenWithItsChunkRowsLandsWithThemOrNotAtAll) {
  FileRow stored{3, "old", 200, 77, 3, "", 1, 10, 20, 30, 2};
  ASSERT_TRUE(run(db->UpdateFile(stored)));
  chunks({{3, 0, 1, 100}, {3, 100, 2, 100}});
  auto rename = [](std::string path) {
    return [path](FileRow& r) {
      r.path = path;
      r.path_id = 3;
      r.size = 250;
    };
  };
  // The stored time and permissions stay, the range's rows are replaced.
  auto written = run(db->UpdateFileAndReplaceChunks(3, rename("new"), 100, kMax, {{3, 100, 5, 150}}));
  ASSERT_TRUE(written) << written.error().error.to_string();
  const FileRow expected{3, "new", 250, 77, 3, "", 1, 10, 20, 30, 2};
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(run(db->GetFile(3)).value(), expected);
  EXPECT_EQ(offsets(3), (std::vector<std::int64_t>{0, 100}));

  struct Refused {
    const char* what;
    std::string path;
    std::int64_t chunk_id;
    // True when the file row is what the table refuses, false when a chunk row is.
    bool row;
  };
  for (const auto& c : {Refused{"a row the table refuses", "", 6, true},
                        Refused{"a chunk row the table refuses", "other", 0, false}}) {
    SCOPED_TRACE(c.what);
    auto refused = run(db->UpdateFileAndReplaceChunks(3, rename(c.path), 0, kMax, {{3, 0, c.chunk_id, 250}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().row, c.row);
    EXPECT_FALSE(refused.error().lookup);
    EXPECT_FALSE(refused.error().removing);
    // The two steps also differ in error type: a refused file row stays a plain SQLite error,
    // while a refused chunk row is wrapped in a database error naming the chunk and file.
    EXPECT_TRUE(c.row ? refused.error().error.is<PatcherError::Sqlite>()
                      : refused.error().error.is<PatcherError::PatchDatabase>())
        << refused.error().error.to_string();
    // In the second case the file row "other" was acceptable by itself; finding the old row here
    // shows that it was undone together with the chunk removal.
    EXPECT_EQ(run(db->GetFile(3)).value(), expected);
    EXPECT_EQ(offsets(3), (std::vector<std::int64_t>{0, 100}));
  }

  // A file the database did not know starts from zeros, its row ahead of its chunks.
  auto fresh = run(db->UpdateFileAndReplaceChunks(
      4,
      [](FileRow& r) {
        r.path = "fresh";
        r.path_id = 4;
      },
      0, kMax, {{4, 0, 9, 10}}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(run(db->GetFile(4)).value(), (FileRow{4, "fresh", 0, 0, 0, "", 0, 0, 0, 0, 0}));
  EXPECT_EQ(offsets(4), (std::vector<std::int64_t>{0}));
}

// What follows a committed write runs after it with the row written; the
// row it prepares is written next and given back. Its failure leaves the
// first write in place and says so.
TEST_F(RecordsTest, AWriteThatFollowsARowAndItsChunkRowsComesAfterTheirCommit) {
  ASSERT_TRUE(run(db->UpdateFile(file(3, "a", 200))));
  auto rename = [](FileRow& r) {
    r.path = "b";
    r.path_id = 3;
  };
  std::optional<FileRow> seen;
  // The callback gets the row as committed, so it sees path "b" with the stored timestamp 5. The
  // function it returns then changes that row, and the call gives back the second version with 99.
  auto stamped = run(db->UpdateFileAndReplaceChunks(
      3, rename, 0, kMax, {{3, 0, 5, 200}}, [&](const FileRow& written) -> std::optional<RowPreparation> {
        seen = written;
        return [](FileRow& r) { r.timestamp = 99; };
      }));
  ASSERT_TRUE(stamped) << stamped.error().error.to_string();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "b");
  EXPECT_EQ(seen->timestamp, 5);
  EXPECT_EQ(stamped->timestamp, 99);
  EXPECT_EQ(run(db->GetFile(3)).value(), *stamped);

  // Returning no preparation ends the operation after the first write. The timestamp is still 99
  // because rename leaves that field alone.
  auto alone = run(db->UpdateFileAndReplaceChunks(3, rename, 0, kMax, {{3, 0, 6, 200}},
                                                 [](const FileRow&) -> std::optional<RowPreparation> { return {}; }));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->timestamp, 99);

  // The first write, with chunk id 7, is acceptable; the row prepared after it has an empty path
  // and is refused.
  auto refused = run(db->UpdateFileAndReplaceChunks(
      3, rename, 0, kMax, {{3, 0, 7, 200}},
      [](const FileRow&) -> std::optional<RowPreparation> { return [](FileRow& r) { r.path = ""; }; }));
  ASSERT_FALSE(refused);
  // Together the flags place the failure: in the write that follows, on the file row, and not
  // during a lookup.
  EXPECT_TRUE(refused.error().then);
  EXPECT_TRUE(refused.error().row);
  EXPECT_FALSE(refused.error().lookup);
  auto kept = run(db->EnumerateFileChunks(3, 0, kMax));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().id, 7) << "the first write stays committed";
  EXPECT_EQ(run(db->GetFile(3)).value()->path, "b");
}

TEST_F(RecordsTest, AFileLeavesWithItsChunksOrNotAtAll) {
  ASSERT_TRUE(run(db->UpdateFile(file(1, "p"))));
  ASSERT_TRUE(run(db->UpdateFile(file(2, "q"))));
  chunks({{1, 0, 1, 10}, {1, 10, 2, 10}, {2, 0, 3, 10}});
  // The writer runs with foreign keys off, so the declared cascade does nothing here and the
  // operation has to delete the chunk rows itself.
  ASSERT_TRUE(run(db->RemoveFileAndChunks(1)));
  EXPECT_EQ(run(db->GetFile(1)).value(), std::nullopt);
  EXPECT_TRUE(offsets(1).empty());
  EXPECT_EQ(offsets(2), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(run(db->GetFile(2)).value(), file(2, "q"));
  ASSERT_TRUE(run(db->RemoveFileAndChunks(77))) << "nothing recorded is nothing to remove";
}

TEST_F(RecordsTest, ErrorTextShowsTwosComplementHex) {
  // 4779 is 0x12AB, padded to sixteen digits; -1 has every bit set and so prints as sixteen F.
  PatcherError e = PatcherError::database(db_error::WriteChunkFailed{4779, -1, {}});
  EXPECT_EQ(e.to_string(), "Error updating chunk 00000000000012AB for file FFFFFFFFFFFFFFFF");
}

TEST_F(RecordsTest, InTransactionWritesBecomeVisibleAtCommit) {
  auto tx = run(db->BeginTransaction());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(run(file_operations::update_file_in_transaction(*tx, file(1, "p"))));
  std::vector<ChunkRow> rows{{1, 0, 1, 10}, {1, 10, 2, 10}};
  ASSERT_TRUE(run(chunk_operations::update_file_chunks_in_transaction(*tx, rows)));
  // Offset 5 lies inside the chunk from 0 to 10, so both chunks go. The count also shows that a
  // transaction sees its own uncommitted rows.
  EXPECT_EQ(run(chunk_operations::remove_file_chunks_in_transaction(*tx, 1, 5, kMax)).value_or(0), 2u);
  // Foreign keys are off on this writer: removing the file keeps nothing else.
  ASSERT_TRUE(run(chunk_operations::update_file_chunks_in_transaction(*tx, rows)));
  EXPECT_EQ(run(file_operations::remove_file_in_transaction(*tx, 1)).value_or(0), 1u);
  // The row is already gone within this transaction, so the second removal counts 0 without
  // failing.
  EXPECT_EQ(run(file_operations::remove_file_in_transaction(*tx, 1)).value_or(9), 0u);
  ASSERT_TRUE(run(transaction::commit(std::move(*tx))));
  // The chunk rows outlive their file, unlike with RemoveFileAndChunks: this step deletes the file
  // row alone.
  EXPECT_EQ(offsets(1).size(), 2u);
  EXPECT_EQ(run(db->GetFile(1)).value(), std::nullopt);
}

TEST_F(RecordsTest, PlannerReadsListChunksInOrder) {
  ASSERT_TRUE(run(db->UpdateFile(file(2, "q"))));
  // Offsets are signed too, so -10 sorts ahead of 10. File 5 has no files row, which this writer
  // accepts.
  chunks({{2, -10, 1, 20}, {2, 10, 2, 5}, {5, 0, 3, 1}});
  auto file_chunks = run(planner_reads::enumerate_planner_file_chunks(*db, 2, {}));
  ASSERT_TRUE(file_chunks);
  ASSERT_EQ(file_chunks->size(), 2u);
  EXPECT_EQ((*file_chunks)[0].offset, -10);
  auto source = run(planner_reads::enumerate_source_chunks_with_canceler(*db, {}));
  ASSERT_TRUE(source);
  // The source listing covers all files, ordered by file and then offset, and includes file 5
  // although it has no files row. It carries the chunk id but not the size.
  EXPECT_EQ(*source, (std::vector<SourceChunkRow>{{2, -10, 1}, {2, 10, 2}, {5, 0, 3}}));
}

// Rows written at once share transactions; a refused one fails alone and
// leaves no trace, and every other row is there.
TEST_F(RecordsTest, RowsWrittenTogetherShareATransactionAndFailAlone) {
  constexpr int kRows = 40;
  // An empty slot means that the write has not finished, which is different from a finished write
  // holding an error.
  std::vector<std::optional<PatcherResult<std::uint64_t>>> results(kRows);
  int finished = 0;
  for (int i = 0; i < kRows; ++i) {
    // Row 17 has an empty path, which the table refuses.
    auto row = file(i + 1, i == 17 ? "" : "f" + std::to_string(i));
    // The row is captured by value because the loop's own copy is gone before the coroutine ends;
    // results and finished outlive it and are captured by reference.
    asio::co_spawn(io, [&, i, row]() -> asio::awaitable<void> {
      results[i] = co_await db->UpdateFile(row);
      ++finished;
    }, asio::detached);
  }
  // Drives the event loop in short steps until each write has reported. An io_context that ran out
  // of work counts as stopped and would do nothing more until it is restarted.
  while (finished < kRows) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Leaves the loop restarted, so that the reads below can run on it.
  io.restart();
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i]->has_value(), i != 17) << i;
    EXPECT_EQ(run(db->GetFile(i + 1)).value().has_value(), i != 17) << i;
  }
  EXPECT_TRUE(results[17]->error().is<PatcherError::Sqlite>());
  // The refused row is counted as well: the counter follows the writes handed in, not the ones
  // that succeeded.
  EXPECT_EQ(db->row_batch().write_count(), std::uint64_t(kRows));
  // Fewer than 20 transactions for 40 rows means that rows really were grouped; the exact number
  // depends on timing and is not fixed here.
  EXPECT_LT(db->row_batch().transaction_count(), std::uint64_t(kRows) / 2) << "rows waiting together share a commit";
}

// Row writes that find the pool closed are told so, each of them, instead
// of waiting for a connection that never comes.
TEST_F(RecordsTest, RowWritesAfterThePoolClosedFailWithItsError) {
  ASSERT_TRUE(run(db->pool().close()));
  constexpr int kRows = 3;
  std::vector<std::optional<PatcherResult<std::uint64_t>>> results(kRows);
  int finished = 0;
  for (int i = 0; i < kRows; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      results[i] = co_await db->UpdateFile(file(i + 1, "f"));
      ++finished;
    }, asio::detached);
  }
  // The number of rounds is limited to 500 of at most 10 ms each, about 5 s, so a write that never
  // completes fails the test instead of hanging it.
  for (int spins = 0; finished < kRows && spins < 500; ++spins) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  io.restart();
  // Has to stop the test when a write is missing, because the loop below reads each slot without
  // checking that it is filled.
  ASSERT_EQ(finished, kRows);
  for (const auto& r : results) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "Invalid state: SQLite pool is closed");
  }
}

// Chunk rows replaced at once share transactions too; a refused replacement
// keeps its file's old rows (its removal undone as well) and every other
// file gets its new rows.
TEST_F(RecordsTest, ChunkRowsReplacedTogetherShareATransactionAndFailAlone) {
  constexpr int kFiles = 24;
  constexpr int kRefused = 9;
  for (int i = 1; i <= kFiles; ++i) {
    ASSERT_TRUE(run(db->UpdateFile(file(i, "f" + std::to_string(i), 200))));
    chunks({{i, 0, 1, 100}, {i, 100, 2, 100}});
  }
  // The setup writes may have used transactions of the same batch, so the check at the end counts
  // from here.
  const auto transactions_before = db->row_batch().transaction_count();
  // One slot more than there are files lets the file id serve as the index; slot 0 stays empty.
  std::vector<std::optional<std::expected<void, ChunkReplaceFailure>>> results(kFiles + 1);
  int finished = 0;
  for (int i = 1; i <= kFiles; ++i) {
    // Chunk id 0 is refused by the table.
    std::vector<ChunkRow> rows{{i, 100, 7, 60}, {i, 160, i == kRefused ? 0 : 8, 40}};
    asio::co_spawn(io, [&, i, rows]() -> asio::awaitable<void> {
      // From 100 to the end, each file loses its chunk at 100 and gains the rows at 100 and 160.
      // For the refused file the removal and the row at 100 have already gone through when the row
      // at 160 fails.
      results[i] = co_await db->ReplaceFileChunks(i, 100, kMax, rows);
      ++finished;
    }, asio::detached);
  }
  while (finished < kFiles) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  io.restart();
  for (int i = 1; i <= kFiles; ++i) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i]->has_value(), i != kRefused) << i;
    // The refused file must show its old offsets, so its removal was undone inside the shared
    // transaction without undoing its neighbours' rows.
    const std::vector<std::int64_t> left = i == kRefused ? std::vector<std::int64_t>{0, 100}
                                                         : std::vector<std::int64_t>{0, 100, 160};
    EXPECT_EQ(offsets(i), left) << i;
  }
  // The failure came from writing a new row, not from the removal.
  EXPECT_FALSE(results[kRefused]->error().removing);
  // The 24 replacements must fit into fewer than 12 transactions.
  EXPECT_LT(db->row_batch().transaction_count() - transactions_before, std::uint64_t(kFiles) / 2)
      << "replacements waiting together share a commit";
}

}  // namespace
}  // namespace patcher::patch::database::test
