// The patch operations in process against two releases served by nginx:
// patch into an empty folder, update to the next release, up to date
// without bundle requests, damage restored, the three shapes of a check,
// a check that leaves the database untouched, the full-repair retry, the
// stall watchdog, and the event handlers left as they were on every path.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "patcher/patch/operations/patcher.hpp"
#include "patcher/tests/support/updater_fixture.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace up = patcher::patch::updater;
namespace ev = patcher::events;
using patcher::patch::PatcherError;
using patcher::patch::PatcherResult;
using updater_fixture::tree;

// One io_context for the whole test: a database handle that outlives a call
// (a check's repair outcome) closes on the executor it was opened on.
class Runner {
 public:
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
    while (!out) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    io_.restart();
    return std::move(*out);
  }
  ~Runner() { drain(); }

 protected:
  // Lets work still queued on the io_context (a database handle closing)
  // finish; called while the pools that work uses still exist.
  void drain() {
    io_.restart();
    io_.run_for(std::chrono::seconds(10));  // returns as soon as nothing is left
    io_.restart();
  }

 private:
  asio::io_context io_;
};

class UpdaterPatchTest : public ::testing::Test, protected Runner {
 protected:
  UpdaterPatchTest() {
    up::PatcherConfig config;
    config.name = "updater test";
    config.manifest_public_key = releases.public_key_bytes();
    config.file_retry_first_delay_secs = 0.01;
    config.file_retry_max_delay_secs = 0.02;
    config.network.retry_initial_backoff_secs = 0.01;
    config.network.retry_max_backoff_secs = 0.02;
    config.chunk_cache_directory = dir / "cache";
    config.file_system = &files;
    patcher.emplace(std::move(config), emitter);
    recorder = emitter->insert(ev::make_handler([this](const ev::PatchEvent& e) {
      std::lock_guard lock(mutex);
      if (const auto* r = std::get_if<ev::event::HttpRequestStarted>(&e)) {
        if (r->url.find("/bundles/") != std::string::npos) ++bundle_requests;
      }
      if (std::holds_alternative<ev::event::RepairStarting>(e)) ++full_repairs;
      if (std::holds_alternative<ev::event::VerificationFailed>(e)) ++partial_repairs;
    }));
    baseline = emitter->subscriber_count();
  }
  ~UpdaterPatchTest() override {
    ev::remove(recorder);
    drain();  // before the patcher and its pools go
  }

  up::PatchRequestParameters request(int version) const {
    up::PatchRequestParameters p;
    p.release_location = releases.manifest_url(version);
    p.content_base_url = releases.nginx->http_url("");
    p.install_root = install.string();
    p.database_path = database.string();
    return p;
  }
  up::CheckParameters check_request(int version) const {
    up::CheckParameters p;
    p.release_location = releases.manifest_url(version);
    p.install_root = install.string();
    p.database_path = database.string();
    return p;
  }

  PatcherResult<void> patch(const up::PatchRequestParameters& p, std::optional<runtime::CancellationToken> t = {}) {
    auto r = run(patcher->Patch(p, t));
    EXPECT_EQ(emitter->subscriber_count(), baseline) << "a handler outlived the patch";
    return r;
  }
  PatcherResult<up::CheckOutcome> check(const up::CheckParameters& p) {
    auto r = run(patcher->Check(p, std::nullopt));
    EXPECT_EQ(emitter->subscriber_count(), baseline) << "a handler outlived the check";
    return r;
  }
  int bundle_request_count() {
    std::lock_guard lock(mutex);
    return bundle_requests;
  }

  testing_support::TempDir dir{"orv-updater-patch"};
  // File times finer than the database records them, as written on most disks.
  updater_fixture::TwoReleases releases{dir.path(), 123'456'789};
  fs::path install = dir / "install";
  fs::path database = dir / "patch.db";
  std::shared_ptr<ev::EventEmitter> emitter = ev::EventEmitter::create();
  // Passes every call on until a test adds a fault.
  platform::FaultInjectingFileSystem files{platform::posix_file_system()};
  std::optional<up::Patcher> patcher;
  ev::HandlerRegistration recorder;
  std::uint64_t baseline = 0;
  std::mutex mutex;
  int bundle_requests = 0, full_repairs = 0, partial_repairs = 0;
};

TEST_F(UpdaterPatchTest, EmptyFolderThenNextReleaseThenUpToDateWithoutBundleRequests) {
  auto first = patch(request(1));
  ASSERT_TRUE(first) << ::testing::PrintToString(first.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(1)));

  auto shaped = check(check_request(2));
  ASSERT_TRUE(shaped) << ::testing::PrintToString(shaped.error().chain());
  ASSERT_TRUE(shaped->plan);
  EXPECT_FALSE(shaped->repair);
  EXPECT_EQ(shaped->manifest_id, releases.v2.reader->manifest_id());
  const std::uint64_t planned_download = shaped->plan->download_compressed_bytes;

  const int before = bundle_request_count();
  auto second = patch(request(2));
  ASSERT_TRUE(second) << ::testing::PrintToString(second.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  EXPECT_GT(bundle_request_count(), before);
  // Only the changed chunks: far below the new release's whole size.
  std::uint64_t release_bytes = 0;
  for (const auto& [rel, content] : tree(releases.source(2))) release_bytes += content.size();
  EXPECT_LT(planned_download, release_bytes / 3);

  const int settled = bundle_request_count();
  auto again = patch(request(2));
  ASSERT_TRUE(again) << ::testing::PrintToString(again.error().chain());
  EXPECT_EQ(bundle_request_count(), settled);
  auto clean = check(check_request(2));
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->plan);
  EXPECT_FALSE(clean->repair);
  EXPECT_EQ(clean->manifest_id, releases.v2.reader->manifest_id());
}

// What a write leaves on a file: a rewrite, a mode or time set moves its
// change time, a replacement its inode.
using FileMarks = std::tuple<ino_t, std::int64_t, std::int64_t>;  // inode, modified ns, changed ns
std::map<std::string, FileMarks> marks(const fs::path& root) {
  std::map<std::string, FileMarks> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    out[fs::relative(e.path(), root).generic_string()] = {st.st_ino, ns(st.st_mtim), ns(st.st_ctim)};
  }
  return out;
}

TEST_F(UpdaterPatchTest, AnInstallEqualsItsOwnReleaseAndAnUpdateLeavesUnchangedFilesAlone) {
  ASSERT_TRUE(patch(request(1)));
  const auto installed = marks(install);
  ASSERT_EQ(installed.size(), 4u);
  for (const auto& [rel, m] : installed) EXPECT_NE(std::get<1>(m) % 100, 0) << rel << ": times as fine as the fixture's";

  auto same = check(check_request(1));
  ASSERT_TRUE(same) << ::testing::PrintToString(same.error().chain());
  EXPECT_FALSE(same->plan) << "files to write: " << (same->plan ? same->plan->file_plans.size() : 0);
  EXPECT_FALSE(same->repair);

  auto again = patch(request(1));
  ASSERT_TRUE(again) << ::testing::PrintToString(again.error().chain());
  EXPECT_EQ(marks(install), installed) << "a patch to the installed release wrote a file";

  ASSERT_TRUE(patch(request(2)));
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  const auto updated = marks(install);
  // readme.txt is the one file release 2 keeps as it was, at its place.
  ASSERT_TRUE(updated.contains("Game/readme.txt"));
  EXPECT_EQ(updated.at("Game/readme.txt"), installed.at("Game/readme.txt"));
  EXPECT_NE(std::get<2>(updated.at("Game/Data/big.bin")), std::get<2>(installed.at("Game/Data/big.bin")));
}

// With path-case correction on (as the agent's patch requests have it), the
// database is read while the manifest loads and the renames happen in the
// verification after it: a miscased file and folder get their release's
// names back, an unchanged file is renamed rather than downloaded, and an
// update over miscased names ends at the next release.
TEST_F(UpdaterPatchTest, WithPathCaseCorrectionMiscasedNamesAreRenamedThenUpdated) {
  auto correcting = [this](int version) {
    auto p = request(version);
    p.verifier_switches[2] = 1;
    return p;
  };
  ASSERT_TRUE(patch(correcting(1)));
  ASSERT_EQ(tree(install), tree(releases.source(1)));

  fs::rename(install / "Game/readme.txt", install / "Game/README.txt");
  const int before = bundle_request_count();
  auto renamed = patch(correcting(1));
  ASSERT_TRUE(renamed) << ::testing::PrintToString(renamed.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(1)));
  EXPECT_EQ(bundle_request_count(), before) << "a renamed file was downloaded";
  EXPECT_EQ(full_repairs, 0);

  fs::rename(install / "Game/Data", install / "Game/DATA");
  fs::rename(install / "Game/readme.txt", install / "Game/Readme.TXT");
  auto updated = patch(correcting(2));
  ASSERT_TRUE(updated) << ::testing::PrintToString(updated.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  auto clean = check(check_request(2));
  ASSERT_TRUE(clean) << ::testing::PrintToString(clean.error().chain());
  EXPECT_FALSE(clean->plan);
  EXPECT_FALSE(clean->repair);
}

// The install root's identity is read through the patcher's file system; a
// root it cannot open has none, and the patch goes on without it.
TEST_F(UpdaterPatchTest, AnInstallRootThatCannotBeOpenedIsPatchedWithoutAnIdentity) {
  std::mutex seen_mutex;
  std::optional<std::optional<std::uint64_t>> identity;  // as the first event finds it
  auto watcher = emitter->insert(ev::make_handler([&](const ev::PatchEvent&) {
    std::lock_guard lock(seen_mutex);
    if (identity) return;
    if (auto collector = patcher->running_telemetry_collector()) identity = collector->snapshot().install_root_identity;
  }));
  baseline = emitter->subscriber_count();
  // The identity's is the patch's first open of anything under the root.
  files.add(platform::Fault::fail(platform::FaultOp::Open, install.string(), EACCES, 1));
  auto patched = patch(request(1));
  ev::remove(watcher);
  ASSERT_TRUE(patched) << ::testing::PrintToString(patched.error().chain());
  EXPECT_EQ(files.fired(), 1U);
  std::lock_guard lock(seen_mutex);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, std::nullopt);
  EXPECT_EQ(tree(install), tree(releases.source(1)));
}

// Each operation holds one telemetry collector from its start to its end:
// while it works the emitter carries the collector's handler beside the
// progress handler, the collector already knows the install root and both
// timestamps when the first event comes, and afterwards (patch() and
// check() count) no handler is left.
TEST_F(UpdaterPatchTest, EachOperationHoldsOneTelemetryCollectorForItsWholeRun) {
  struct Seen {
    std::uint64_t subscribers = 0;
    std::optional<ev::TelemetryState> state;
  };
  std::mutex seen_mutex;
  std::optional<Seen> seen;
  // The collector's current URL when the patch's first HTTP request (the
  // manifest's) starts, and that request's URL.
  std::optional<std::pair<std::string, std::string>> first_request;
  // The first event of each operation: the collector is in place by then.
  auto watcher = emitter->insert(ev::make_handler([&](const ev::PatchEvent& event) {
    std::lock_guard lock(seen_mutex);
    if (auto* started = std::get_if<ev::event::HttpRequestStarted>(&event); started && !first_request) {
      if (auto collector = patcher->running_telemetry_collector()) first_request.emplace(collector->current_url(), started->url);
    }
    if (seen) return;
    Seen now{emitter->subscriber_count(), std::nullopt};
    if (auto collector = patcher->running_telemetry_collector()) now.state = collector->snapshot();
    seen = std::move(now);
  }));
  baseline = emitter->subscriber_count();
  const auto before = std::chrono::system_clock::now();

  auto first = patch(request(1));
  ASSERT_TRUE(first) << ::testing::PrintToString(first.error().chain());
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(seen);
    // The recorder and this watcher, then the collector and the progress handler.
    EXPECT_EQ(seen->subscribers, baseline + 2);
    ASSERT_TRUE(seen->state);
    ASSERT_TRUE(seen->state->started_at && seen->state->updated_at);
    EXPECT_GE(*seen->state->started_at, before);
    EXPECT_EQ(seen->state->started_at, seen->state->updated_at);
    struct stat st {};
    ASSERT_EQ(::stat(install.c_str(), &st), 0);
    EXPECT_EQ(seen->state->install_root_identity, std::optional<std::uint64_t>(st.st_ino));
    ASSERT_TRUE(first_request);
    EXPECT_EQ(first_request->first, first_request->second);
    EXPECT_NE(first_request->first.find(".manifest"), std::string::npos) << first_request->first;
    seen.reset();
  }
  EXPECT_FALSE(patcher->running_telemetry_collector());

  auto checked = check(check_request(2));
  ASSERT_TRUE(checked) << ::testing::PrintToString(checked.error().chain());
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->subscribers, baseline + 2);
    EXPECT_TRUE(seen->state);
  }
  EXPECT_FALSE(patcher->running_telemetry_collector());
  ev::remove(watcher);
}

TEST_F(UpdaterPatchTest, DamageIsReportedByAReadOnlyCheckAndRestoredByPatchOrRepair) {
  ASSERT_TRUE(patch(request(2)));
  const std::string db_bytes = testing_support::read_file(database);

  fs::remove(install / "new.bin");
  testing_support::write_file(install / "Game/Data/big.bin", "damaged");
  auto found = check(check_request(2));
  ASSERT_TRUE(found) << ::testing::PrintToString(found.error().chain());
  ASSERT_TRUE(found->repair);
  EXPECT_FALSE(found->plan);
  EXPECT_EQ(found->manifest_id, 0u);
  EXPECT_EQ(found->repair->verification.missing_files.size(), 1u);
  EXPECT_FALSE(found->repair->verification.inconsistent_files.empty());
  found->repair.reset();
  EXPECT_EQ(testing_support::read_file(database), db_bytes) << "the check wrote to the database";

  auto patched = patch(request(2));
  ASSERT_TRUE(patched) << ::testing::PrintToString(patched.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  EXPECT_EQ(partial_repairs, 1);

  // Same size, same time, other bytes: only a full repair sees it.
  std::string big = testing_support::read_file(install / "Game/Data/big.bin");
  big[1000] = static_cast<char>(~big[1000]);
  const auto mtime = fs::last_write_time(install / "Game/Data/big.bin");
  testing_support::write_file(install / "Game/Data/big.bin", big);
  fs::last_write_time(install / "Game/Data/big.bin", mtime);
  auto repair = request(2);
  repair.repair_before_update = true;
  auto repaired = patch(repair);
  ASSERT_TRUE(repaired) << ::testing::PrintToString(repaired.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(2)));
}

TEST_F(UpdaterPatchTest, ArgumentChecksAndFailuresComeFirstAndLeaveNoHandlers) {
  auto none = request(1);
  none.release_location.clear();
  none.install_root.clear();
  auto r = patch(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid state: Release location can't be empty");
  EXPECT_FALSE(fs::exists(install));

  auto no_root = request(1);
  no_root.install_root.clear();
  r = patch(no_root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid state: Install root can't be empty");

  auto missing = request(1);
  missing.release_location = releases.nginx->http_url("/manifests/00000000000000AB.manifest");
  r = patch(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().front(), "Error loading release manifest");

  // A patch never runs on an unsigned manifest or one another key signed.
  {
    up::PatcherConfig unkeyed;
    up::Patcher plain(std::move(unkeyed), emitter);
    auto refused = run(plain.Patch(request(1), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().front(), "Error loading release manifest");
    up::PatcherConfig wrong;
    auto other = releases.public_key_bytes();
    other[other.size() / 2] ^= 0x55;
    wrong.manifest_public_key = other;
    up::Patcher mismatched(std::move(wrong), emitter);
    refused = run(mismatched.Patch(request(1), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().front(), "Error loading release manifest");
    EXPECT_FALSE(fs::exists(database));
  }

  // A locked database is an error and the file stays.
  testing_support::write_file(database, std::string(4096, 'x'));
  fs::permissions(database, fs::perms::none);
  if (::access(database.c_str(), R_OK) != 0) {  // root reads anything
    r = patch(request(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "Error loading patch database");
    fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing_support::read_file(database), std::string(4096, 'x'));
  }
  fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write);
  // Unreadable as a database: recreated, and the patch goes on.
  r = patch(request(1));
  ASSERT_TRUE(r) << ::testing::PrintToString(r.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(1)));

  // The check: when both preparations fail on their own, the manifest's
  // failure wins over the database's.
  auto both = check_request(1);
  both.preloaded_manifest = std::make_shared<const patcher::patch::PatchManifestReader>(nullptr, std::nullopt, 0);
  both.database_path = (dir / "no-such.db").string();
  auto c = check(both);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "Invalid state: preloaded manifest reader must be loaded");
  auto manifest_only = check_request(1);
  manifest_only.release_location = missing.release_location;
  c = check(manifest_only);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain().front(), "Error downloading release manifest");
  auto db_only = check_request(1);
  db_only.database_path = (dir / "no-such.db").string();
  c = check(db_only);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain().front(), "Error loading patch database");
  // No manifest source at all, nothing on disk to repair: neither shape.
  auto bare = up::CheckParameters{};
  c = check(bare);
  ASSERT_TRUE(c) << ::testing::PrintToString(c.error().chain());
  EXPECT_FALSE(c->plan);
  EXPECT_FALSE(c->repair);
  EXPECT_EQ(c->manifest_id, 0u);
}

// The database of an install is opened and read while the manifest loads;
// a manifest that fails must leave it exactly as it was, and the next patch
// of the up-to-date install reads it as before.
TEST_F(UpdaterPatchTest, AFailedManifestLeavesAnExistingDatabaseAsItWas) {
  auto r = patch(request(1));
  ASSERT_TRUE(r) << ::testing::PrintToString(r.error().chain());
  const std::string before = testing_support::read_file(database);
  auto missing = request(1);
  missing.release_location = releases.nginx->http_url("/manifests/00000000000000AB.manifest");
  for (int i = 0; i < 2; ++i) {
    r = patch(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "Error loading release manifest");
    EXPECT_EQ(testing_support::read_file(database), before);
    EXPECT_FALSE(fs::exists(database.string() + "-journal"));
  }
  const int requests = bundle_request_count();
  r = patch(request(1));
  ASSERT_TRUE(r) << ::testing::PrintToString(r.error().chain());
  EXPECT_EQ(bundle_request_count(), requests);
  EXPECT_EQ(tree(install), tree(releases.source(1)));
}

TEST_F(UpdaterPatchTest, FullRepairRetryStillReturnsTheUpdatesFailureAndTheNextPatchSucceeds) {
  ASSERT_TRUE(patch(request(1)));
  // The next release moves moved.bin: its bytes are read from the old
  // path, whose content changed behind the database's back (same size,
  // same time, so the verification cannot see it). The chunk ids do not
  // match: a failure a full repair cures, by rechunking what is on disk.
  const fs::path source = install / "Game/Data/moved.bin";
  const auto mtime = fs::last_write_time(source);
  testing_support::write_file(source, updater_fixture::random_bytes(fs::file_size(source), 77));
  fs::last_write_time(source, mtime);
  auto hidden = request(2);
  auto failed = patch(hidden);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "Error performing update")
      << ::testing::PrintToString(failed.error().chain());
  // The update's own failure, not the repair's success.
  const auto* inner = failed.error().without_context().get_if<PatcherError::PatchUpdater>();
  ASSERT_NE(inner, nullptr) << failed.error().without_context().to_string();
  EXPECT_TRUE(std::holds_alternative<patcher::patch::updater_error::UpdateFailed>(inner->error.value));
  EXPECT_EQ(full_repairs, 1);

  auto next = patch(request(2));
  ASSERT_TRUE(next) << ::testing::PrintToString(next.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  EXPECT_EQ(full_repairs, 1);
}

TEST_F(UpdaterPatchTest, StallWatchdogTurnsTheCancelledUpdateIntoRepairRequired) {
  ASSERT_TRUE(patch(request(1)));
  // A manual clock: time stands still until the first file starts, then
  // jumps past the timeout and keeps running while that file waits for the
  // watchdog. It keeps running because other work of the update (downloads,
  // other files) may still report progress just after the jump; the
  // watchdog must fire once all of it has stalled behind the waiting file.
  std::atomic<std::int64_t> offset_secs = 0;
  const auto origin = std::chrono::steady_clock::now();
  patcher->set_watchdog_clock([&] { return origin + std::chrono::seconds(offset_secs.load()); },
                              std::chrono::milliseconds(5));
  runtime::CancellationToken token;
  auto holder = emitter->insert(ev::make_handler([&](const ev::PatchEvent& e) {
    if (!std::holds_alternative<ev::event::FileStarted>(e) || offset_secs.exchange(100) != 0) return;
    for (int i = 0; i < 6000 && !token.is_cancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      offset_secs.fetch_add(1);
    }
  }));
  baseline = emitter->subscriber_count();
  auto p = request(2);
  p.progress_stall_timeout_secs = 30;
  p.no_automatic_repair = true;
  auto stalled = patch(p, token);
  ev::remove(holder);
  baseline = emitter->subscriber_count();
  ASSERT_TRUE(token.is_cancelled());
  ASSERT_FALSE(stalled);
  // The stall on top, then the failure's own chain down to the
  // cancellation the watchdog caused, which callers see as RepairRequired.
  const auto chain = stalled.error().chain();
  ASSERT_GT(chain.size(), 2u) << ::testing::PrintToString(chain);
  EXPECT_EQ(chain[0], "Patch stalled: no progress for 30 secs");
  EXPECT_EQ(chain[1], "Error performing update") << ::testing::PrintToString(chain);
  EXPECT_EQ(chain.back(), "Cancelled after no progress for 30 secs") << ::testing::PrintToString(chain);
  const auto* updater = stalled.error().without_context().get_if<PatcherError::PatchUpdater>();
  ASSERT_NE(updater, nullptr) << ::testing::PrintToString(chain);
  const auto* verify = std::get_if<patcher::patch::updater_error::VerifyFailed>(&updater->error.value);
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->kind, patcher::patch::VerifyFailureKind::RepairRequired);

  patcher->set_watchdog_clock([] { return std::chrono::steady_clock::now(); }, std::chrono::seconds(1));
  auto after = patch(request(2));
  ASSERT_TRUE(after) << ::testing::PrintToString(after.error().chain());
  EXPECT_EQ(tree(install), tree(releases.source(2)));
}

// Bytes of one page of the database file (1-based), found through SQLite
// while the file is still whole.
struct Page {
  std::int64_t offset = 0, size = 0;
};
Page table_root_page(const fs::path& file, const std::string& table) {
  sqlite3* db = nullptr;
  Page page;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_master WHERE name = ?",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    page.size = sqlite3_column_int64(st, 0);
    page.offset = (sqlite3_column_int64(st, 1) - 1) * page.size;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GT(page.size, 0) << table;
  return page;
}

void garble(const fs::path& file, Page page) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(page.offset);
  const std::string junk(static_cast<std::size_t>(page.size), '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A database that opens but is damaged inside fails the verifier's scan
// ("database disk image is malformed"); the patch keeps the file aside,
// rebuilds the database from the install and still reaches the release,
// and the next patch finds the install up to date.
TEST_F(UpdaterPatchTest, ADatabaseDamagedPastItsHeaderIsRebuiltAndThePatchGoesOn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"the files table's page", [](const fs::path& f) { garble(f, table_root_page(f, "files")); }},
      {"the chunks table's page", [](const fs::path& f) { garble(f, table_root_page(f, "chunks")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::remove(database);
    fs::remove(database.string() + ".corrupt");
    ASSERT_TRUE(patch(request(1)));
    c.damage(database);
    const std::string damaged = testing_support::read_file(database);

    auto patched = patch(request(2));
    ASSERT_TRUE(patched) << ::testing::PrintToString(patched.error().chain());
    EXPECT_EQ(tree(install), tree(releases.source(2)));
    ASSERT_TRUE(fs::exists(database.string() + ".corrupt"));
    EXPECT_EQ(testing_support::read_file(database.string() + ".corrupt"), damaged);

    const int requests = bundle_request_count();
    auto again = patch(request(2));
    ASSERT_TRUE(again) << ::testing::PrintToString(again.error().chain());
    EXPECT_EQ(bundle_request_count(), requests);
    auto checked = check(check_request(2));
    ASSERT_TRUE(checked) << ::testing::PrintToString(checked.error().chain());
    EXPECT_FALSE(checked->plan);
    EXPECT_FALSE(checked->repair);
  }
}

}  // namespace
