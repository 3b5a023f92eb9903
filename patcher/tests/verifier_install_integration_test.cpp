// Verification of a real temporary install tree against a patch database and
// a manifest: the lists, the case correction on disk, the progress events and
// the rules for unreadable roots, cancellation and unsupported chunking.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "patcher/patch/verifier/listing_ahead.hpp"
#include "patcher/patch/verifier/verifier.hpp"
#include "patcher/tests/database_test_support.hpp"
#include "patcher/tests/support/release_fixture.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::verifier {
namespace {

namespace fs = std::filesystem;
using database::FileRow;
using release_fixture::file_time_of;
using database::test::DatabaseTest;
using testing_support::write_file;

// The verifier's result lists are in unsigned id order, so the expected ids are sorted the same
// way and whole lists can be compared directly. A test can then name its paths in whatever order
// reads best.
std::vector<std::int64_t> sorted_ids(std::vector<std::string> paths) {
  std::vector<std::int64_t> ids;
  for (const auto& p : paths) ids.push_back(stored_path_id(p));
  std::sort(ids.begin(), ids.end(), path_id_less);
  return ids;
}

// A real listing that fails after its first entry.
class FailingListing final : public platform::DirectoryListing {
 public:
  FailingListing(std::unique_ptr<platform::DirectoryListing> real, IoError error)
      : real_(std::move(real)), error_(std::move(error)) {}
  std::expected<std::optional<platform::ListedEntry>, IoError> next() override {
    // The counter is raised after the comparison, so only the first call reaches the real listing.
    // Later calls give the error even if the real folder has no further entries, which means a
    // folder with a single file fails too.
    if (given_++ == 0) return real_->next();
    return std::unexpected(error_);
  }

 private:
  std::unique_ptr<platform::DirectoryListing> real_;
  IoError error_;
  int given_ = 0;
};

// Delegates to the real lister; can fail chosen renames, fail the root's
// metadata, or run a hook when the walk is over.
class ScriptedLister final : public platform::DirectoryLister {
 public:
  std::shared_ptr<platform::DirectoryLister> real = platform::posix_directory_lister();
  // How many renames still have to fail. Each failure lowers it, so with 1 the first attempt fails
  // and later ones reach the disk.
  int failing_renames = 0;
  // Every attempt in order, failed ones included, as the last path components only.
  std::vector<std::pair<std::string, std::string>> renames;
  std::optional<IoError> root_error;
  // Runs inside processor_count(), which the verifier asks for only once the walk is done; that
  // makes it a hook for the moment between the scan and the rest of the work.
  std::function<void()> after_walk;
  // The listing of the folder of this name gives its first entry, then this error.
  std::string failing_listing;
  std::optional<IoError> entry_error;

  std::expected<std::unique_ptr<platform::DirectoryListing>, IoError> open(const fs::path& p) override {
    auto listing = real->open(p);
    // An open that fails by itself is passed on as it is. Otherwise the listing is replaced only
    // when entry_error is set and the last component of the path matches, so setting
    // failing_listing alone has no effect.
    if (!listing || !entry_error || p.filename() != failing_listing) return listing;
    return std::make_unique<FailingListing>(std::move(*listing), *entry_error);
  }
  std::expected<platform::EntryMetadata, IoError> metadata(const fs::path& p) override {
    // While set, this error is returned for whichever path is asked about, not just for the root.
    if (root_error) return std::unexpected(*root_error);
    return real->metadata(p);
  }
  std::expected<std::string, IoError> read_link(const fs::path& p) override { return real->read_link(p); }
  std::expected<bool, IoError> exists(const fs::path& p) override { return real->exists(p); }
  std::expected<void, IoError> rename(const fs::path& from, const fs::path& to) override {
    // Recorded before the outcome is decided, so that a refused rename shows up in the list as
    // well.
    renames.emplace_back(from.filename().string(), to.filename().string());
    if (failing_renames > 0) {
      --failing_renames;
      // EXDEV is what a rename across file systems reports; the caller has to find another way to
      // reach the new name, and the disk is left as it was.
      return std::unexpected(IoError::from_errno(EXDEV));
    }
    return real->rename(from, to);
  }
  std::uint64_t processor_count() override {
    if (after_walk) after_walk();  // asked for the walk's summary event
    return real->processor_count();
  }
};

class VerifierInstallTest : public DatabaseTest {
 protected:
  void SetUp() override {
    root = dir / "install";
    db = std::make_shared<database::PatchDatabase>(open_write(db_path()));
    emitter = events::EventEmitter::create();
    // The handler keeps a pointer to the fixture and writes to its fields, so the fixture must
    // outlive the events. Progress counts are collected in the order they arrive, and completions
    // are only counted.
    emitter->insert(events::make_handler([this](const events::PatchEvent& e) {
      if (std::holds_alternative<events::event::FileSystemEntryScanned>(e)) progress.push_back(
          std::get<events::event::FileSystemEntryScanned>(e).entry_count);
      if (std::holds_alternative<events::event::FileSystemScanCompleted>(e)) ++completed;
    }));
  }
  void TearDown() override {
    // The database is moved out of the shared pointer to be closed, so neither db nor another
    // holder of it may be used afterwards.
    if (db) close(std::move(*db));
    drain();
  }

  // A row for the file as it is on disk now.
  FileRow row_for(const std::string& rel, std::int64_t permissions = 0, std::string symlink = {}) {
    const fs::path p = root / rel;
    // lstat describes a link itself rather than its target. That keeps dangling links usable here
    // and gives a link's row the size of the link.
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << rel;
    // The trailing 4, 4096, 16384 and 65536 equal the chunking parameters that manifest() writes
    // by default, so a row and a manifest from these helpers agree on chunking.
    return FileRow{stored_path_id(rel), rel, S_ISLNK(st.st_mode) ? st.st_size : st.st_size, file_time_of(p), permissions,
                   std::move(symlink), 4, 4096, 16384, 65536, 0};
  }
  void add(FileRow row) { ASSERT_TRUE(run(db->UpdateFile(std::move(row)))); }

  // Each pair is a folder and a file name; an empty folder puts the file at the top level. The
  // version can be changed so that a test can present chunking the verifier does not support.
  std::shared_ptr<const PatchManifestReader> manifest(std::vector<std::pair<std::string, std::string>> files,
                                                      std::uint8_t version = 4) {
    Manifest m;
    m.chunking_parameters.push_back({0, version, 4096, 16384, 65536});
    for (const auto& [d, name] : files) release_fixture::add_manifest_file(m, d.empty() ? name : d + "/" + name);
    return std::make_shared<const PatchManifestReader>(PatchManifestReader::loaded(ManifestHeader{}, std::move(m)));
  }

  // Runs one verification with the fixture's root, database and emitter. The parameters are taken
  // by value because the root and database are filled in here, replacing whatever the test put
  // there. Without a lister the tests still see the real tree.
  PatcherResult<VerificationResult> verify(VerifyParameters p, std::optional<runtime::CancellationToken> token = {},
                                           std::shared_ptr<platform::DirectoryLister> lister = nullptr,
                                           std::shared_ptr<ListingAhead> listed_ahead = nullptr) {
    VerifyContext context;
    context.event_emitter = emitter;
    context.blocking_pool = &blocking;
    context.lister = std::move(lister);
    context.listed_ahead = std::move(listed_ahead);
    // Requested for every run, so whether a snapshot comes back depends on the outcome of the
    // verification and not on the test's settings.
    context.keep_database_snapshot = true;
    p.install_root = root;
    p.database = db;
    return run(Verify(std::move(token), context, p));
  }

  fs::path root;
  std::shared_ptr<database::PatchDatabase> db;
  std::shared_ptr<events::EventEmitter> emitter;
  std::vector<std::uint64_t> progress;
  int completed = 0;
};

// One tree holds a case for each rule, and nearly every file has a counterpart in the rows added
// below. The rows are taken from the disk and then altered in a single respect, so each entry in
// the result lists has exactly one cause.
TEST_F(VerifierInstallTest, ARealTreeGivesExactlyTheExpectedLists) {
  write_file(root / "Game/Data/a.bin", "aaaa");
  // Enough entries to pass the 1000 and 2000 marks of the progress events but not 3000; the other
  // files add only a handful.
  for (int i = 0; i < 2500; ++i) write_file(root / fmt::format("Game/Data/big/f{:04}", i), "");
  write_file(root / "Game/readonly.txt", "ro");
  ::chmod((root / "Game/readonly.txt").c_str(), 0444);
  write_file(root / "Game/old.dat", "old");
  // A year before 1970. The row's timestamp is expected to be clamped to 0, and the scan must
  // clamp the same way, or old.dat would be listed as inconsistent.
  const timespec old_times[2] = {{-86400 * 365, 0}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "Game/old.dat").c_str(), old_times, 0), 0);
  write_file(root / "Game/size.bin", "12345");
  write_file(root / "Game/time.bin", "t");
  write_file(root / "Game/tool", "#!/bin/sh\n");
  ::chmod((root / "Game/tool").c_str(), 0755);
  // The target is relative, so the link leads to Game/Data. Following it would produce a second
  // a.bin below linkdir, which the last check rules out.
  fs::create_directory_symlink("Data", root / "Game/linkdir");
  fs::create_symlink("nowhere", root / "Game/dangling");
  write_file(root / "Game/README.txt", "read me");  // the manifest says Readme.txt
  write_file(root / "Game/Logs/x.log", "log");
  write_file(root / "Game/extra.bin", "x");
  fs::create_directories(root / "Empty");
  write_file(root / "saves/slot1.sav", "save");

  add(row_for("Game/Data/a.bin"));
  // Recorded as read-only, which agrees with mode 0444, so this file must not show up as
  // inconsistent.
  add(row_for("Game/readonly.txt", kPermissionReadOnly));
  FileRow old = row_for("Game/old.dat");
  EXPECT_EQ(old.timestamp, 0);
  add(old);
  FileRow size = row_for("Game/size.bin");
  // The file on disk has 5 bytes, so this row disagrees in size alone.
  size.size = 4;
  add(size);
  FileRow time = row_for("Game/time.bin");
  time.timestamp += 1;  // one tick off
  add(time);
  add(row_for("Game/tool"));  // recorded without the executable bit
  add(row_for("Game/linkdir", 0, "Data"));
  // Size and time come from the file under its present name, but the row is stored under the
  // manifest's spelling. The two can only meet if the rename happens before the comparison.
  FileRow readme = row_for("Game/README.txt");
  readme.path = "Game/Readme.txt";
  readme.path_id = stored_path_id("Game/Readme.txt");
  add(readme);
  // This row has no file behind it, so it is built by hand instead of through row_for, which would
  // fail on the lstat.
  add(FileRow{stored_path_id("Game/missing.bin"), "Game/missing.bin", 1, 0, 0, "", 4, 4096, 16384, 65536, 0});

  VerifyParameters p;
  p.manifest = manifest({{"Game", "Readme.txt"}, {"Game/Data", "a.bin"}});
  // Each folder is covered by two patterns, one for the folder itself and one for its contents.
  // Game/Logs is then not entered at all, whereas paths under the unknown-file patterns are still
  // scanned and recorded as excluded instead of extra.
  p.exclude_patterns = {{"Game/Logs"}, {"Game/Logs/**"}};
  p.unknown_exclude_patterns = {{"Game/Data/big"}, {"Game/Data/big/**"}, {"saves/**"}, {"saves"}};
  p.collect_known_paths = true;
  p.correct_path_case = true;
  p.check_executable_bit = true;
  p.check_chunk_consistency = true;
  runtime::log::CaptureScope capture;
  auto r = verify(p);
  ASSERT_TRUE(r) << r.error().to_string();

  EXPECT_EQ(r->missing_files, sorted_ids({"Game/missing.bin"}));
  // size.bin is 5 bytes against 4, time.bin is one tick off, and tool is executable against a row
  // that says otherwise. old.dat, readonly.txt and the link agree with their rows and are absent.
  EXPECT_EQ(r->inconsistent_files, sorted_ids({"Game/size.bin", "Game/time.bin", "Game/tool"}));
  // A dangling link is an entry like any other and counts as extra when it has no row. The 2500
  // files and the save have no rows either, but the unknown-file patterns keep them out.
  EXPECT_EQ(r->extra_files, sorted_ids({"Game/dangling", "Game/extra.bin"}));
  EXPECT_EQ(r->extra_directories, sorted_ids({"Empty"}));
  // The excluded folder is recorded as excluded; its contents are never recorded.
  EXPECT_TRUE(r->excluded_paths.contains(stored_path_id("Game/Logs")));
  EXPECT_TRUE(std::none_of(r->files.begin(), r->files.end(),
                           [](const ScannedFile& f) { return f.path_id == stored_path_id("Game/Logs/x.log"); }));
  EXPECT_TRUE(r->excluded_paths.contains(stored_path_id("Game/Data/big/f0042")));
  EXPECT_TRUE(r->excluded_paths.contains(stored_path_id("saves/slot1.sav")));
  // The snapshot was asked for but this install has differences. The clean install in a later test
  // does receive one.
  EXPECT_FALSE(r->database_snapshot.has_value());
  // The case mismatch was renamed on disk and then matched its row.
  EXPECT_TRUE(fs::exists(root / "Game/Readme.txt"));
  EXPECT_FALSE(fs::exists(root / "Game/README.txt"));
  EXPECT_TRUE(capture.sink().contains("corrected on-disk path casing"));
  EXPECT_TRUE(capture.sink().contains("File Game/size.bin is 5 bytes but 4 bytes was expected"));
  EXPECT_TRUE(capture.sink().contains("File Game/tool is executable but not executable was expected"));
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(completed, 1);
  // Scanned records: the link kept its target and was not descended.
  const auto link = std::find_if(r->files.begin(), r->files.end(),
                                 [](const ScannedFile& f) { return f.path_id == stored_path_id("Game/linkdir"); });
  ASSERT_NE(link, r->files.end());
  // The link's target is kept as text in the same string table as the file names, and the record
  // holds only an index into it.
  EXPECT_EQ(*string_at(r->file_strings, link->symlink_target), "Data");
  EXPECT_FALSE(r->excluded_paths.contains(stored_path_id("Game/linkdir/a.bin")));
}

TEST_F(VerifierInstallTest, AnInstallListedAheadVerifiesAsOneListedDuringTheScan) {
  // Directories listed ahead are made into entries from memory; one dropped
  // from the listing (as one that could not be listed ahead) is read by the
  // directory reader within the same batch of requests.
  for (int d = 0; d < 4; ++d) {
    // Four folders of 400 make 1600 files, so the walk passes 1000 entries once and fires exactly
    // one progress event, which later picks the folder to withhold.
    for (int i = 0; i < 400; ++i) write_file(root / fmt::format("d{}/sub/f{:03}", d, i), "x");
  }
  write_file(root / "top.bin", "t");
  // On POSIX a backslash is an ordinary character in a file name, whereas the path helpers treat
  // it as a separator. Both ways of listing have to turn this name into the same id.
  write_file(root / "d2/back\\slash", "b");
  fs::create_symlink("d0", root / "link");
  fs::create_directories(root / "empty");
  add(row_for("top.bin"));
  add(row_for("d1/sub/f007"));
  add(row_for("link", 0, "d0"));
  add(FileRow{stored_path_id("gone.bin"), "gone.bin", 1, 0, 0, "", 4, 4096, 16384, 65536, 0});
  std::vector<std::pair<std::string, std::uint64_t>> scanned;  // each progress event's path and id
  // The handler refers to a local of this test, so events may only be fired while the test body is
  // running.
  emitter->insert(events::make_handler([&](const events::PatchEvent& e) {
    if (const auto* s = std::get_if<events::event::FileSystemEntryScanned>(&e)) scanned.emplace_back(s->path, s->path_id);
  }));
  // No exclusion patterns: files then keep no relative path as text.
  VerifyParameters p;
  p.collect_known_paths = true;
  auto during = verify(p);
  ASSERT_TRUE(during) << during.error().to_string();
  // Exchanging with an empty list both saves the first run's events and clears the collector, so
  // the second run is not appended to them.
  const auto progress_during = std::exchange(progress, {});
  const auto scanned_during = std::exchange(scanned, {});
  ASSERT_EQ(scanned_during.size(), 1u);
  // The event carries the id as unsigned and stored_path_id gives it signed; the cast compares the
  // same 64 bits.
  EXPECT_EQ(stored_path_id(scanned_during[0].first), static_cast<std::int64_t>(scanned_during[0].second));

  auto pool = std::make_shared<runtime::BlockingPool>(4);
  auto ahead = ListingAhead::start(io.get_executor(), pool, platform::posix_directory_lister(), root, {}, {});
  // Waits until the whole tree is listed, so that take() below finds its folder. The coroutine
  // refers to the lambda's captures, and the temporary lambda lives long enough because run()
  // returns within the same expression.
  run([&]() -> boost::asio::awaitable<bool> {
    co_await ahead->ready();
    co_return true;
  }());
  // The folder of the file that fires the progress event: its path is then
  // made from its request in the batch.
  ASSERT_TRUE(ahead->take(root / fs::path(scanned_during[0].first).parent_path()));
  auto listed = verify(p, std::nullopt, nullptr, ahead);
  ASSERT_TRUE(listed) << listed.error().to_string();
  // Every listing left after take() was used. A remainder would mean that a folder was read from
  // the disk although its listing was ready.
  EXPECT_EQ(ahead->pending_directories(), 0u);

  EXPECT_EQ(listed->missing_files, during->missing_files);
  EXPECT_EQ(listed->extra_files, during->extra_files);
  EXPECT_EQ(listed->extra_directories, during->extra_directories);
  EXPECT_EQ(listed->excluded_paths, during->excluded_paths);
  ASSERT_EQ(listed->files.size(), during->files.size());
  for (std::size_t i = 0; i < during->files.size(); ++i) {
    const ScannedFile& a = during->files[i];
    const ScannedFile& b = listed->files[i];
    EXPECT_EQ(b.path_id, a.path_id) << i;
    EXPECT_EQ(b.parent_id, a.parent_id) << i;
    EXPECT_EQ(b.size, a.size) << i;
    EXPECT_EQ(b.timestamp, a.timestamp) << i;
    EXPECT_EQ(b.permissions, a.permissions) << i;
    // Names are compared as text, not as indexes, because an index depends on the order in which
    // strings entered the table and may differ between the two runs.
    EXPECT_EQ(*string_at(listed->file_strings, b.name), *string_at(during->file_strings, a.name)) << i;
    // Index 0 means the entry has no link target, so this compares only whether there is one.
    EXPECT_EQ(b.symlink_target == 0, a.symlink_target == 0) << i;
  }
  ASSERT_EQ(listed->directories.size(), during->directories.size());
  for (std::size_t i = 0; i < during->directories.size(); ++i) {
    EXPECT_EQ(listed->directories[i].path_id, during->directories[i].path_id) << i;
    EXPECT_EQ(*string_at(listed->directory_strings, listed->directories[i].name),
              *string_at(during->directory_strings, during->directories[i].name));
  }
  EXPECT_EQ(progress, progress_during);
  // Equal paths and ids in the event show that the 1000th entry is the same one in both runs, so
  // listing ahead does not change the order of the walk.
  EXPECT_EQ(scanned, scanned_during);
}

// Path-case correction over a listing made ahead: a renamed folder's old
// listing is never served for its new name, so what lies under it is read
// again from the disk and matches the rows; entries already cased as the
// release wants are not renamed.
TEST_F(VerifierInstallTest, ACaseFixOverAListingMadeAheadReadsRenamedFoldersFromTheDisk) {
  write_file(root / "DATA/Sub/File.TXT", "abc");
  write_file(root / "DATA/keep.bin", "k");
  write_file(root / "other/x.bin", "x");
  // Each pair is the spelling on disk and the one the release wants. The first differs in a folder
  // and in the file name, the second only in the folder, and the third not at all.
  for (const auto& [disk, wanted] : std::vector<std::pair<std::string, std::string>>{
           {"DATA/Sub/File.TXT", "Data/Sub/file.txt"}, {"DATA/keep.bin", "Data/keep.bin"}, {"other/x.bin", "other/x.bin"}}) {
    // The file must be looked up under its present spelling; path and id are then replaced
    // together, since the id is derived from the path.
    FileRow row = row_for(disk);
    row.path = wanted;
    row.path_id = stored_path_id(wanted);
    add(row);
  }
  auto pool = std::make_shared<runtime::BlockingPool>(4);
  auto ahead = ListingAhead::start(io.get_executor(), pool, platform::posix_directory_lister(), root, {}, {});
  // The listing must be complete before verification starts, so that it really holds the old names
  // when the folders are renamed.
  run([&]() -> boost::asio::awaitable<bool> {
    co_await ahead->ready();
    co_return true;
  }());
  VerifyParameters p;
  p.manifest = manifest({{"Data/Sub", "file.txt"}, {"Data", "keep.bin"}, {"other", "x.bin"}});
  p.correct_path_case = true;
  p.collect_known_paths = true;
  runtime::log::CaptureScope capture;
  auto r = verify(p, std::nullopt, nullptr, ahead);
  ASSERT_TRUE(r) << r.error().to_string();
  // A clean result needs the rows to match under the new names. A listing kept under the old
  // spelling and served for Data would report the rows as missing or the files as extra.
  EXPECT_TRUE(r->clean()) << "missing " << r->missing_files.size() << ", extra " << r->extra_files.size()
                          << ", inconsistent " << r->inconsistent_files.size();
  EXPECT_TRUE(fs::exists(root / "Data/Sub/file.txt"));
  EXPECT_TRUE(fs::exists(root / "Data/keep.bin"));
  // Meaningful only on a file system that tells letter case apart; elsewhere DATA would still be
  // found as Data.
  EXPECT_FALSE(fs::exists(root / "DATA"));
  // One correction for DATA and one for File.TXT. Sub, keep.bin and everything under other already
  // have the right case and must not add a line.
  EXPECT_EQ(capture.sink().find("corrected on-disk path casing").size(), 2u);
  // Only the folders under the old name are left unserved.
  EXPECT_EQ(ahead->pending_directories(), 2u);
}

TEST_F(VerifierInstallTest, ACleanInstallKeepsTheSnapshotAndACaseFixFallsBackToATemporaryName) {
  write_file(root / "data/File.TXT", "abc");
  add(row_for("data/File.TXT"));
  FileRow row = row_for("data/File.TXT");
  // The row under the old spelling is taken out again before the corrected one goes in. Left in
  // place, it would be reported as missing after the rename and the install would not be clean.
  ASSERT_TRUE(run(db->RemoveFile(row.path_id)));
  row.path = "Data/file.txt";
  row.path_id = stored_path_id("Data/file.txt");
  add(row);
  auto lister = std::make_shared<ScriptedLister>();
  lister->failing_renames = 1;  // the direct rename of "data"
  VerifyParameters p;
  p.manifest = manifest({{"Data", "file.txt"}});
  p.correct_path_case = true;
  p.collect_known_paths = true;  // otherwise every directory counts as extra
  auto r = verify(p, std::nullopt, lister);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->clean());
  // With no differences the snapshot is handed back, and it holds the one row that is left.
  ASSERT_TRUE(r->database_snapshot.has_value());
  EXPECT_EQ(r->database_snapshot->files->size(), 1u);
  EXPECT_TRUE(fs::exists(root / "Data/file.txt"));
  // The refused rename to Data comes first, then the move to a temporary name, then the move from
  // there to Data. More may follow, because File.TXT needs its own correction.
  ASSERT_GE(lister->renames.size(), 3u);
  EXPECT_EQ(lister->renames[0], (std::pair<std::string, std::string>{"data", "Data"}));
  EXPECT_TRUE(lister->renames[1].second.starts_with("data.rg-case-fix-")) << lister->renames[1].second;
  // The temporary name is the old name, a fixed marker and a suffix of 16 characters; the suffix
  // itself is not checked.
  EXPECT_EQ(lister->renames[1].second.size(), std::string("data.rg-case-fix-").size() + 16);
  EXPECT_EQ(lister->renames[2].second, "Data");
}

TEST_F(VerifierInstallTest, RootsCancellationAndUnsupportedChunking) {
  write_file(root / "a.bin", "a");
  add(row_for("a.bin"));
  // b.bin has a row but no file, while a.bin exists and matches. The cases below share this state,
  // so each must leave the tree as it found it.
  add(FileRow{stored_path_id("b.bin"), "b.bin", 1, 0, 0, "", 4, 4096, 16384, 65536, 0});
  {
    SCOPED_TRACE("a root that does not exist is an empty install");
    auto lister = std::make_shared<ScriptedLister>();
    lister->root_error = IoError::from_errno(ENOENT);
    auto r = verify({}, std::nullopt, lister);
    ASSERT_TRUE(r) << r.error().to_string();
    // a.bin is on the disk, yet it is reported missing as well: the answer for the root decides,
    // and nothing below it is read.
    EXPECT_EQ(r->missing_files, sorted_ids({"a.bin", "b.bin"}));
  }
  {
    SCOPED_TRACE("a root that cannot be read is an error, never an empty install");
    auto lister = std::make_shared<ScriptedLister>();
    // Only "not found" may count as empty. Treating a permission error the same way would report
    // every file of an intact install as missing.
    lister->root_error = IoError::from_errno(EACCES);
    auto r = verify({}, std::nullopt, lister);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "Error listing contents of install path");
  }
  {
    SCOPED_TRACE("a folder whose listing breaks off is an error naming the folder, never a shorter install");
    write_file(root / "Data/one.bin", "1");
    write_file(root / "Data/two.bin", "2");
    auto lister = std::make_shared<ScriptedLister>();
    lister->failing_listing = "Data";
    // The first entry of Data is delivered before the error, so a verifier that simply stopped
    // there would return a plausible but incomplete result.
    lister->entry_error = IoError::from_errno(EIO);
    auto r = verify({}, std::nullopt, lister);
    ASSERT_FALSE(r);
    std::string chain;
    // The layers are joined so that the checks do not depend on which layer carries the message,
    // the folder or the system error.
    for (const auto& layer : r.error().chain()) chain += layer + "\n";
    EXPECT_NE(chain.find("Error reading next entry in directory"), std::string::npos) << chain;
    EXPECT_NE(chain.find((root / "Data").string()), std::string::npos) << chain;
    EXPECT_NE(chain.find(IoError::from_errno(EIO).to_string()), std::string::npos) << chain;
    auto rows = run(db->GetFile(stored_path_id("a.bin")));  // the database is read, never changed
    ASSERT_TRUE(rows && *rows);
    // Removed so that the two files, which have no rows, do not turn up in the cases that follow.
    fs::remove_all(root / "Data");
  }
  {
    SCOPED_TRACE("a cancellation seen after the joins is cancellation, also when scan errors are tolerated");
    runtime::CancellationToken token;
    auto lister = std::make_shared<ScriptedLister>();
    // The lambda holds a copy of the token, and cancelling the copy must reach the one given to
    // verify, so copies share their state. The cancellation arrives after the walk, when no
    // listing is left to notice it.
    lister->after_walk = [token] { token.cancel(); };
    VerifyParameters p;
    // Tolerance covers errors of the scan only. If it swallowed the cancellation too, a stopped
    // run would be returned as a finished result.
    p.tolerate_scan_errors = true;
    auto r = verify(p, token, lister);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PatcherError::Cancelled>()) << r.error().to_string();
  }
  {
    SCOPED_TRACE("a cancelled caller token starts nothing");
    runtime::CancellationToken token;
    token.cancel();
    auto r = verify({}, token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PatcherError::Cancelled>());
  }
  {
    SCOPED_TRACE("a chunking version this agent does not know fails before anything is marked");
    VerifyParameters p;
    // The same manifest is used twice with only the version changed, 5 and then 4, so the failure
    // can be put down to the version alone.
    p.manifest = manifest({{"", "a.bin"}}, 5);
    auto r = verify(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid data: Invalid chunking version 5");
    p.manifest = manifest({{"", "a.bin"}}, 4);
    auto ok = verify(p);
    ASSERT_TRUE(ok) << ok.error().to_string();
    // b.bin is still missing in this run, so only the inconsistent list is expected to be empty.
    EXPECT_TRUE(ok->inconsistent_files.empty());
  }
  {
    SCOPED_TRACE("no database");
    // Calls Verify directly, because the fixture's helper fills in the database. The error comes
    // back as a result, so a null database must be noticed before it is used.
    VerifyContext context;
    context.blocking_pool = &blocking;
    VerifyParameters p;
    p.install_root = root;
    auto r = run(Verify(std::nullopt, context, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid state: Argument parameters.database can't be null");
  }
}

}  // namespace
}  // namespace patcher::patch::verifier
