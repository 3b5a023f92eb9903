// A partial repair of a real temporary install (a release made by
// release_builder in the main case): verified, repaired in one
// transaction, verified again clean.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "patcher/patch/repairer/repairer.hpp"
#include "patcher/patch/verifier/verifier.hpp"
#include "patcher/tests/database_test_support.hpp"
#include "patcher/tests/support/release_fixture.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::repairer {
namespace {

namespace fs = std::filesystem;
using database::FileRow;
using release_fixture::file_time_of;
using release_fixture::random_bytes;
using database::test::DatabaseTest;
using testing_support::write_file;
using verifier::stored_path_id;

// The same bounds go into the recorded rows, the manifests, the release build and the tool's
// command line. Rows are compared for equality, so different bounds in one of these places would
// move the cuts and break the comparisons.
constexpr std::uint32_t kMin = 4096, kAvg = 16384, kMax = 65536;

// Gives a test an install folder, an open database and an emitter. Repair refuses a database that
// has a second holder, so tests move db into the repairer and take it back straight after the
// call, before an assertion can end the test; TearDown then still has a database to close.
class RepairerInstallTest : public DatabaseTest {
 protected:
  void SetUp() override {
    root = dir / "install";
    db = std::make_shared<database::PatchDatabase>(open_write(db_path()));
    emitter = events::EventEmitter::create();
  }
  void TearDown() override {
    // db can be empty if a test ended with no database to take back. close consumes the database
    // object itself and not just this pointer, so another holder could not go on using it.
    if (db) close(std::move(*db));
    drain();
  }

  // Cuts the file as it is now with the repairer's own rechunker, at version 1. A failure is
  // recorded without ending the test: the caller gets an empty list and goes on.
  std::vector<database::ChunkRow> fresh_rechunk(const std::string& rel) {
    RechunkContext ctx;
    ctx.install_root = root.string();
    RechunkRequest r;
    r.path = rel;
    r.min_chunk_size = kMin;
    r.chunk_size = kAvg;
    r.max_chunk_size = kMax;
    r.chunking_version = 1;
    auto rows = PatchRechunker::ChunkFile(ctx, r);
    EXPECT_TRUE(rows) << rel;
    return rows ? *rows : std::vector<database::ChunkRow>{};
  }

  // Records the file as it is on disk now, with the rows of its bytes.
  void record(const std::string& rel) {
    // A failed ASSERT leaves only this helper, and the calling test carries on. Size and time come
    // from the disk at this moment, so record has to run before a test rewrites the file; the
    // rewrite is then what verify reports as inconsistent.
    struct stat st{};
    ASSERT_EQ(::lstat((root / rel).c_str(), &st), 0);
    ASSERT_TRUE(run(db->UpdateFile(FileRow{stored_path_id(rel), rel, st.st_size, file_time_of(root / rel), 0, {}, 1, kMin, kAvg,
                                           kMax, 0})));
    ASSERT_TRUE(run(db->UpdateFileChunks(fresh_rechunk(rel))));
  }

  // The rows `patcher_tool chunk` prints for a file of the install.
  std::vector<database::ChunkRow> tool_chunk_rows(const std::string& rel) {
    // Running the built program gives rows from a separate process, so the comparison does not
    // rest on the state of the repairer under test.
    const auto r = testing_support::run_command({testing_support::built_program("patcher_tool"), "chunk", (root / rel).string(),
                                                 "--version", "1", "--min", std::to_string(kMin), "--avg",
                                                 std::to_string(kAvg), "--max", std::to_string(kMax)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<database::ChunkRow> rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      long long offset = 0, length = 0, id = 0;
      // Only a line with all three numbers counts, and other output is skipped. The tool prints
      // length before id, while a row holds id before size: offset 0, length 9000, id 7 becomes
      // {path id, 0, 7, 9000}.
      if (std::sscanf(line.c_str(), "{\"offset\": %lld, \"length\": %lld, \"id\": %lld}", &offset, &length, &id) == 3) {
        rows.push_back({stored_path_id(rel), offset, id, length});
      }
    }
    EXPECT_FALSE(rows.empty()) << r.out;
    return rows;
  }

  // Builds a manifest in memory with one parameter set, id 0 at version 1, which is the set a file
  // gets when it names no other.
  std::shared_ptr<const PatchManifestReader> manifest(const std::vector<std::string>& files) {
    Manifest m;
    m.chunking_parameters.push_back({0, 1, kMin, kAvg, kMax});
    for (const auto& rel : files) release_fixture::add_manifest_file(m, rel);
    return std::make_shared<const PatchManifestReader>(PatchManifestReader::loaded(ManifestHeader{}, std::move(m)));
  }

  // Compares the install with the database and the manifest. The parameters hold a share of db
  // only until this returns, so the fixture is again the single holder when the test hands db to a
  // repairer. Without exclude patterns, files that nothing knows of are reported as extra.
  PatcherResult<verifier::VerificationResult> verify(const std::shared_ptr<const PatchManifestReader>& m,
                                                     std::vector<std::string> unknown_excludes = {}) {
    verifier::VerifyContext context;
    context.event_emitter = emitter;
    context.blocking_pool = &blocking;
    verifier::VerifyParameters p;
    p.install_root = root;
    p.database = db;
    p.manifest = m;
    p.collect_known_paths = true;
    for (auto& pattern : unknown_excludes) p.unknown_exclude_patterns.push_back({std::move(pattern)});
    return run(verifier::Verify(std::nullopt, context, p));
  }

  // Returns a new value on each call, so a test can replace the retry policy, sleeper, pool or
  // file system without affecting another repair.
  RepairSettings settings() {
    RepairSettings s;
    s.job.event_emitter = emitter;
    s.rechunk_concurrency = 4;
    s.blocking_pool = &blocking;
    return s;
  }

  fs::path root;
  // Empty while a repairer owns the database; verify and record need it back in place first.
  std::shared_ptr<database::PatchDatabase> db;
  std::shared_ptr<events::EventEmitter> emitter;
};

TEST_F(RepairerInstallTest, PartialRepairRebuildsTheChangedFileAndRemovesWhatIsNotTheGames) {
  // A release of 20 files made by release_builder, installed from its
  // bundles and recorded as an executor records it.
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    // Gives Game/Data/f0.bin to f9.bin and Game/Maps/m10.bin to m19.bin. Sizes grow by 5000, from
    // 20000 to 115000 bytes, and each file has its own seed, so no two share their content.
    const auto rel = (i < 10 ? "Game/Data/f" : "Game/Maps/m") + std::to_string(i) + ".bin";
    write_file(dir / "src" / rel, random_bytes(20000 + 5000 * i, i + 1));
    release_fixture::set_mtime_seconds(dir / "src" / rel, 1'700'000'000 + i);
    files.push_back(rel);
  }
  const auto release = release_fixture::build_release(dir.path(), dir / "src", dir / "release",
                                                      {.version = "1", .min = kMin, .avg = kAvg, .max = kMax});
  ASSERT_TRUE(release.reader);
  release_fixture::install_release(release, root);
  for (const auto& row : release_fixture::release_file_rows(release)) ASSERT_TRUE(run(db->UpdateFile(row)));
  ASSERT_TRUE(run(db->UpdateFileChunks(release_fixture::release_chunk_rows(release))));
  const auto m = release.reader;
  // The install has to verify clean before it is damaged; otherwise the differences found later
  // could come from the setup and not from the edits below.
  auto clean = verify(m);
  ASSERT_TRUE(clean) << clean.error().to_string();
  ASSERT_TRUE(clean->clean()) << clean->missing_files.size() << " " << clean->inconsistent_files.size() << " "
                              << clean->extra_files.size() << " " << clean->extra_directories.size();

  // These are Game/Data/f3.bin and Game/Data/f5.bin. The first grows from 35000 to 90000 bytes, so
  // it differs from its row in size as well as in content.
  const std::string changed = files[3], gone = files[5];
  write_file(root / changed, random_bytes(90000, 99));
  fs::remove(root / gone);
  write_file(root / "Game/unknown.txt", "not the game's");
  write_file(root / "Junk/deep/x.dat", "junk");
  write_file(root / "Saves/slot1.sav", "a player's save");

  // One pattern covers the folder itself and the other what lies in it. Left out, the save would
  // count as extra and be deleted with the junk.
  auto found = verify(m, {"Saves", "Saves/**"});
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(found->inconsistent_files.empty());
  EXPECT_EQ(found->missing_files, std::vector<std::int64_t>{stored_path_id(gone)});
  EXPECT_FALSE(found->extra_files.empty());
  EXPECT_FALSE(found->extra_directories.empty());

  std::vector<std::uint64_t> progress;
  PatchRepairer repairer;
  repairer.install_root = root.string();
  repairer.verification = std::move(*found);
  // Moved and not copied, because a copy left in the fixture would make Repair refuse the
  // database.
  repairer.database = std::move(db);
  repairer.manifest = m;
  repairer.begin_repair_progress = std::make_shared<const BeginRepairProgress>(
      [&](std::uint64_t bytes, std::uint64_t n, std::uint64_t deletions) { progress = {bytes, n, deletions}; });
  const auto s = settings();
  auto repaired = run(PatchRepairer::Repair(repairer, s, {}));
  // Taken back before the result is checked, so a failed assertion still leaves TearDown a
  // database to close.
  db = std::move(repairer.database);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_FALSE(repairer.full_repair);
  // The bytes are the 90000 now on disk, not the 35000 recorded before. One file is cut, and the
  // four deletions are unknown.txt, x.dat and the two folders; the file already gone from disk
  // adds nothing.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{90000, 1, 4}));  // two files, Junk and Junk/deep

  auto rows = run(db->EnumerateFileChunks(stored_path_id(changed), 0, std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(rows);
  // The stored rows must equal what the tool prints for the same bytes, which shows that the old
  // rows were replaced and not mixed with the new ones.
  EXPECT_EQ(*rows, tool_chunk_rows(changed));
  auto row = run(db->GetFile(stored_path_id(changed)));
  // The outer check is for a failed query, the inner one for a row that does not exist. For the
  // removed file the query must succeed and find nothing.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->size, 90000);
  auto missing = run(db->GetFile(stored_path_id(gone)));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(root / "Game/unknown.txt"));
  EXPECT_FALSE(fs::exists(root / "Junk"));
  EXPECT_TRUE(fs::exists(root / "Saves/slot1.sav"));

  // Repair brings the database in line with the disk and does not restore release content. The
  // changed file keeps its new bytes and the removed one stays away, yet the install verifies
  // clean against the same manifest.
  auto again = verify(m, {"Saves", "Saves/**"});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->clean()) << again->missing_files.size() << " " << again->inconsistent_files.size() << " "
                              << again->extra_files.size() << " " << again->extra_directories.size();
}

TEST_F(RepairerInstallTest, RefusalsAndUnsupportedVersions) {
  const auto m = manifest({"a.bin"});
  const auto s = settings();
  struct Case {
    bool database, manifest;
    std::string text;
  };
  // The case that lacks both expects the database message, so the database is checked first. The
  // last case passes a database the fixture also holds and still gets the manifest message, so
  // null arguments are refused before ownership is looked at.
  for (const auto& c : std::vector<Case>{{false, true, "Argument database can't be null"},
                                         {false, false, "Argument database can't be null"},
                                         {true, false, "Argument manifest can't be null"}}) {
    PatchRepairer r;
    if (c.database) r.database = db;
    if (c.manifest) r.manifest = m;
    auto result = run(PatchRepairer::Repair(r, s, {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.text);
  }

  PatchRepairer shared;
  shared.database = db;  // the fixture keeps a second holder
  shared.manifest = m;
  shared.full_repair = true;
  auto refused = run(PatchRepairer::Repair(shared, s, {}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Patch database must be uniquely owned during repair"), std::string::npos);

  // A file whose old row has a version this build cannot cut stays on disk.
  write_file(root / "old.bin", "old content");
  // The row says 5 bytes and time 0 while the file has 11 bytes, so it is found inconsistent. The
  // manifest lists no files, which leaves the row's version 5 as the one to cut with.
  ASSERT_TRUE(run(db->UpdateFile(FileRow{stored_path_id("old.bin"), "old.bin", 5, 0, 0, {}, 5, kMin, kAvg, kMax, 0})));
  auto found = verify(manifest({}));
  ASSERT_TRUE(found) << found.error().to_string();
  PatchRepairer r;
  r.install_root = root.string();
  r.verification = std::move(*found);
  r.database = std::move(db);
  r.manifest = manifest({});
  auto result = run(PatchRepairer::Repair(r, s, {}));
  db = std::move(r.database);
  ASSERT_FALSE(result);
  // The version message lies deeper in the error chain; to_string gives the outer context, so the
  // full debug text is searched.
  EXPECT_NE(result.error().debug_string().find("Invalid chunking version 5"), std::string::npos)
      << result.error().debug_string();
  EXPECT_TRUE(fs::exists(root / "old.bin"));
  auto kept = run(db->GetFile(stored_path_id("old.bin")));
  ASSERT_TRUE(kept && *kept);
}


// Runs the same broken install through both outcomes. The cancelled case must come first because
// it leaves the old row in place; after the purge that row is gone, and the file could not be
// found inconsistent by comparing with it.
TEST_F(RepairerInstallTest, AFailedPartialRebuildFallsBackToPurgeAndRebuildButABareCancellationDoesNot) {
  write_file(root / "a.bin", random_bytes(30000, 7));
  record("a.bin");
  write_file(root / "a.bin", random_bytes(31000, 8));
  const auto m = manifest({"a.bin"});

  struct Case {
    bool cancelled;
    bool purged;
  };
  for (const auto& c : std::vector<Case>{{true, false}, {false, true}}) {
    SCOPED_TRACE(c.cancelled);
    auto found = verify(m);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_FALSE(found->inconsistent_files.empty());
    PatchRepairer r;
    r.install_root = root.string();
    r.verification = std::move(*found);
    r.database = std::move(db);
    r.manifest = m;
    auto s = settings();
    // The null pool also breaks the rebuild after the purge, so both cases end in an error with
    // the same outer text. The flag, the log and the row have to tell them apart.
    s.blocking_pool = nullptr;  // every rechunk phase fails
    runtime::CancellationToken token;
    if (c.cancelled) token.cancel();
    runtime::log::CaptureScope capture;
    auto result = run(PatchRepairer::Repair(r, s, token));
    db = std::move(r.database);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Error rebuilding patch database");
    EXPECT_EQ(r.full_repair, c.purged);
    // The first failure is logged when the repair falls back to the purge. A bare cancellation is
    // returned without that step, so nothing is logged.
    EXPECT_EQ(capture.sink().contains("Error rebuilding patch database"), c.purged);
    auto row = run(db->GetFile(stored_path_id("a.bin")));
    ASSERT_TRUE(row);
    // The purge emptied the database before the second rebuild failed, so the row is gone. The
    // file itself stays on disk in both cases.
    EXPECT_EQ(row->has_value(), !c.purged);
    EXPECT_TRUE(fs::exists(root / "a.bin"));
  }
}

// Cancelled while the first file is being cut: the repair returns only once
// every rechunk job has stopped, and the database and the files keep what
// they had.
TEST_F(RepairerInstallTest, CancelledInTheMiddleOfARechunkStopsEveryJobAndLeavesTheDatabase) {
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = "Data/f" + std::to_string(i) + ".bin";
    // The recorded state has 1 MB per file and the disk then gets 2 MB from another seed, so all
    // six files need a new cut and there is plenty of work left when the token fires.
    write_file(root / rel, random_bytes(1'000'000, 40 + i));
    record(rel);
    write_file(root / rel, random_bytes(2'000'000, 50 + i));  // every file changed
    files.push_back(rel);
  }
  const auto m = manifest(files);
  // Takes a snapshot of the file and chunk rows for comparison before and after the repair. It
  // reads through db, so it cannot be called while the repairer owns the database.
  auto rows_now = [&] {
    std::vector<std::pair<std::optional<FileRow>, std::vector<database::ChunkRow>>> out;
    for (const auto& rel : files) {
      auto row = run(db->GetFile(stored_path_id(rel)));
      auto chunks = run(db->EnumerateFileChunks(stored_path_id(rel), 0, std::numeric_limits<std::int64_t>::max()));
      EXPECT_TRUE(row && chunks);
      out.emplace_back(row ? *row : std::nullopt, chunks ? *chunks : std::vector<database::ChunkRow>{});
    }
    return out;
  };
  const auto before = rows_now();
  auto found = verify(m);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_FALSE(found->inconsistent_files.empty());

  runtime::CancellationToken token;
  // Atomic because it is counted in the event handler while jobs run on the blocking pool, and
  // read here afterwards.
  std::atomic<int> chunks_found{0};
  emitter->insert(events::make_handler([&](const events::PatchEvent& e) {
    // The count rises only for ChunkFound events, and the comparison with 1 makes the cancellation
    // happen once, at the first chunk and long before a file is finished.
    if (std::holds_alternative<events::event::ChunkFound>(e) && ++chunks_found == 1) token.cancel();
  }));
  PatchRepairer r;
  r.install_root = root.string();
  r.verification = std::move(*found);
  r.database = std::move(db);
  r.manifest = m;
  auto result = run(PatchRepairer::Repair(r, settings(), token));
  db = std::move(r.database);
  ASSERT_FALSE(result);
  // The cancelled rebuild arrives wrapped in its phase's context, so the
  // partial repair falls back to a purge, whose first look at the token
  // ends the repair before anything is deleted.
  EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"Error purging database", "Operation cancelled"}));
  // The purge was cancelled before it took effect, so the repairer does not report a full repair
  // even though it had turned to one.
  EXPECT_FALSE(r.full_repair);
  // A job still running would go on finding chunks of its 2 MB file.
  const int at_return = chunks_found.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(chunks_found.load(), at_return);
  // A chunk is at most kMax bytes long, so cutting the six files fully takes at least 12,000,000 /
  // 65536, about 183 chunks. Fewer than that proves the work was cut short.
  EXPECT_LT(at_return, 6 * 2'000'000 / static_cast<int>(kMax));  // far from a finished rechunk
  EXPECT_EQ(rows_now(), before);
  for (const auto& rel : files) EXPECT_TRUE(fs::exists(root / rel)) << rel;
}

// A file that cannot be cut does not fail the repair. It is dropped from the database and deleted
// from disk, and the repair still succeeds.
TEST_F(RepairerInstallTest, AFileWhoseJobFailsLeavesTheDatabaseAndTheDisk) {
  write_file(root / "Old/only.bin", random_bytes(30000, 5));
  record("Old/only.bin");
  write_file(root / "Old/only.bin", random_bytes(32000, 6));
  Manifest m;  // the file's parameter set id names no set: version 0
  // For a listed file the manifest's parameters win over those in its row: the row has version 1,
  // which would cut without trouble. An unlisted file uses its row instead, and a version that
  // cannot be cut there fails the whole repair.
  m.chunking_parameters.push_back({7, 1, kMin, kAvg, kMax});
  m.directories.push_back({stored_path_id("Old"), 0, "Old"});
  File f;
  f.id = 1;
  f.directory_id = stored_path_id("Old");
  f.name = "only.bin";
  m.files.push_back(f);
  auto reader = std::make_shared<const PatchManifestReader>(PatchManifestReader::loaded(ManifestHeader{}, std::move(m)));
  auto found = verify(reader);
  ASSERT_TRUE(found) << found.error().to_string();
  PatchRepairer r;
  r.install_root = root.string();
  r.verification = std::move(*found);
  r.database = std::move(db);
  r.manifest = reader;
  runtime::log::CaptureScope capture;
  auto result = run(PatchRepairer::Repair(r, settings(), {}));
  db = std::move(r.database);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(capture.sink().contains("Deleting file Old/only.bin that failed rechunking from disk"));
  EXPECT_FALSE(fs::exists(root / "Old/only.bin"));
  auto row = run(db->GetFile(stored_path_id("Old/only.bin")));
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  auto chunks = run(db->EnumerateFileChunks(stored_path_id("Old/only.bin"), 0, std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(chunks);
  // The chunk rows must go along with the file row, or rows would remain for a path the database
  // no longer knows.
  EXPECT_TRUE(chunks->empty());
}

// Runs `action` at the `act_at`-th wait instead of sleeping.
class ObstacleSleeper final : public RetrySleeper {
 public:
  // Records the requested delay and returns at once, so retries take no real time and a test can
  // check the exact waits.
  boost::asio::awaitable<void> sleep(RetryDuration delay) override {
    waits.push_back(delay.count());
    // The wait has already been added, so 1 means the first wait. With act_at at 0 the sizes never
    // match and the action does not run by itself.
    if (waits.size() == act_at && action) action();
    co_return;
  }
  std::vector<double> waits;
  std::size_t act_at = 0;
  std::function<void()> action;
};

TEST_F(RepairerInstallTest, FullRepairRetriesAPurgeThatFails) {
  struct Case {
    std::size_t cleared_at;  // the wait after which the database file can go; 0: never
    std::vector<double> waits;
    bool repaired;
  };
  // Clearing the way at the first wait lets the second attempt succeed. If it is never cleared,
  // the first attempt and three retries fail, with a wait before each retry.
  for (const auto& c : std::vector<Case>{{1, {0.01}, true}, {2, {0.01, 0.02}, true}, {0, {0.01, 0.02, 0.04}, false}}) {
    SCOPED_TRACE(c.cleared_at);
    write_file(root / "a.bin", random_bytes(30000, 3));
    record("a.bin");
    auto found = verify(manifest({"a.bin"}));
    ASSERT_TRUE(found) << found.error().to_string();
    // While the database is open, its name is taken by a folder that is not
    // empty: deleting the file fails until the folder goes.
    const fs::path path = db_path();
    fs::rename(path, dir / "moved.db");
    write_file(path / "in-the-way", "x");
    ObstacleSleeper sleeper;
    sleeper.act_at = c.cleared_at;
    // The folder has to go before the database file is moved back, because a file cannot be
    // renamed over a directory. The next attempt then finds the real file to delete.
    sleeper.action = [&] {
      fs::remove_all(path);
      fs::rename(dir / "moved.db", path);
    };
    auto s = settings();
    // Three retries, starting at 0.01 and doubling up to 0.04, which gives the waits 0.01, 0.02
    // and 0.04.
    s.io_retry = IoRetryPolicy{3, RetryDuration(0.01), RetryDuration(0.04)};
    s.sleeper = &sleeper;
    PatchRepairer r;
    r.install_root = root.string();
    r.verification = std::move(*found);
    r.database = std::move(db);
    r.manifest = manifest({"a.bin"});
    // Starts with the purge straight away, so the waits recorded come from deleting the database
    // and not from a partial repair tried first.
    r.full_repair = true;
    auto result = run(PatchRepairer::Repair(r, s, {}));
    db = std::move(r.database);
    EXPECT_EQ(sleeper.waits, c.waits);
    if (c.repaired) {
      ASSERT_TRUE(result) << result.error().debug_string();
      EXPECT_FALSE(fs::is_directory(path));
      auto rows = run(db->EnumerateFileChunks(stored_path_id("a.bin"), 0, std::numeric_limits<std::int64_t>::max()));
      ASSERT_TRUE(rows);
      EXPECT_EQ(*rows, fresh_rechunk("a.bin"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().to_string().find("Error purging database"), std::string::npos) << result.error().to_string();
      EXPECT_TRUE(fs::is_directory(path));
      // With act_at at 0 the obstacle is still there, so it is cleared by hand; otherwise the
      // database could not be opened at its path below.
      sleeper.action();  // a fresh database for the next case
    }
    // The old handle is closed before the same path is opened again for the next case.
    if (db) close(std::move(*db));
    db = std::make_shared<database::PatchDatabase>(open_write(db_path()));
  }
}

}  // namespace
}  // namespace patcher::patch::repairer

namespace patcher::patch::repairer {
namespace {

// A deletion the disk refuses fails the partial repair and then the full
// one it falls back to, each after its retries; the failure names the file
// and the system's reason, and no file of the install is touched: what was
// on disk stays for the next run's full repair.
TEST_F(RepairerInstallTest, ARefusedDeletionFailsTheRepairWithItsReasonAndLeavesTheFiles) {
  const auto game = random_bytes(30000, 3);
  write_file(root / "Game/a.bin", game);
  record("Game/a.bin");
  write_file(root / "Game/extra.bin", "not the game's");
  const auto m = manifest({"Game/a.bin"});
  auto found = verify(m);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_FALSE(found->extra_files.empty());

  platform::FaultInjectingFileSystem files(platform::posix_file_system());
  // Only removals of this path fail; other operations reach the real file system. The fault is not
  // used up, so it also meets the retries and the second, full attempt.
  files.add(platform::Fault::fail(platform::FaultOp::RemoveFile, "/extra.bin", EACCES));
  ObstacleSleeper sleeper;
  auto s = settings();
  // One retry with a wait of 1. The sleeper has no action and only records the wait, so the test
  // does not really pause.
  s.io_retry = IoRetryPolicy::from_settings(1, 1, 1);
  s.sleeper = &sleeper;
  s.file_system = &files;
  PatchRepairer r;
  r.install_root = root.string();
  r.verification = std::move(*found);
  r.database = std::move(db);
  r.manifest = m;
  auto result = run(PatchRepairer::Repair(r, s, {}));
  db = std::move(r.database);
  ASSERT_FALSE(result);
  // The chain runs from the outer context to the cause. The phase comes first, then the file by
  // its install path, and the system's text for EACCES last.
  const std::vector<std::string> expected = {"Error rebuilding patch database", "Error deleting files",
                                             "Error deleting extra file Game/extra.bin", "IO error",
                                             "Permission denied (os error 13)"};
  EXPECT_EQ(result.error().chain(), expected);
  // Set because the repair did turn to a full one, which then met the same refused deletion.
  EXPECT_TRUE(r.full_repair);
  EXPECT_EQ(sleeper.waits, (std::vector<double>{1, 1}));  // one retry in each attempt
  EXPECT_TRUE(fs::exists(root / "Game/extra.bin"));
  std::ifstream in(root / "Game/a.bin", std::ios::binary);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 30000 random bytes.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == game);
}

}  // namespace
}  // namespace patcher::patch::repairer
