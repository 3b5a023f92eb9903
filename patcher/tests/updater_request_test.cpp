// The patch operations' pure rules: release ids of locations, the content
// base URL, which update failures a full repair may cure, which database
// open failures allow recreating the file, and the stall watchdog on a
// manual clock.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "patcher/patch/operations/database_step.hpp"
#include "patcher/patch/operations/repairable.hpp"
#include "patcher/patch/operations/request.hpp"
#include "patcher/patch/operations/watchdog.hpp"

namespace {

namespace up = patcher::patch::updater;
namespace pp = patcher::patch;
namespace ev = patcher::events;
using pp::PatcherError;

// Each location is paired with the id it must yield, and 0 doubles as the answer when no id can be
// read. The query and fragment are cut off first, so "r/0xff.manifest?x=1#y" still gives 0xFF. The
// suffix match is case sensitive: "x/FF.manifest" gives 0xFF but "x/ff.MANIFEST" gives 0. Sixteen
// hex digits fill 64 bits and are accepted, while seventeen give 0 instead of a truncated id.
TEST(UpdaterRequest, ReleaseIdFromLocation) {
  const struct {
    std::string location;
    std::uint64_t id;
  } cases[] = {
      {"r/0xff.manifest?x=1#y", 0xFF}, {"x/FF.manifest", 0xFF}, {"x/ff.MANIFEST", 0}, {"ab?c", 0xAB},
      {"ab#c", 0xAB}, {"  ff  ", 0xFF}, {"x/+ff", 0xFF}, {"x/-ff", 0xFF}, {"ab/", 0xAB}, {"abc-", 0xABC},
      {"abc-x", 0}, {"x/a1-b2-", 0xB2}, {"x/zz12", 0x12}, {"x/zz12zz", 0}, {"x/123456789abcdef01", 0},
      {"x/release.manifest", 0}, {"", 0},
      {"http://127.0.0.1:8080/manifests/0123456789ABCDEF.manifest", 0x0123456789ABCDEF},
  };
  // The location is streamed into the failure message because the rows carry no name of their own.
  for (const auto& c : cases) EXPECT_EQ(up::release_id_from_location(c.location), c.id) << c.location;
}

// Trailing separators go first, then a last segment "bundles", then the separator before it:
// "content/bundles/" becomes "content". A backslash counts as a separator too. Input made of
// nothing else ends up empty, as "///" and "/bundles" show.
TEST(UpdaterRequest, ContentBaseUrl) {
  EXPECT_EQ(up::normalize_content_base_url("content/bundles/"), "content");
  EXPECT_EQ(up::normalize_content_base_url("content\\bundles"), "content");
  EXPECT_EQ(up::normalize_content_base_url("http://h:1/x//"), "http://h:1/x");
  EXPECT_EQ(up::normalize_content_base_url("///"), "");
  EXPECT_EQ(up::normalize_content_base_url("/bundles"), "");
}

// Builds the error from an errno value, so it carries a code; the table rows built with
// IoError::custom cover errors that have only a kind.
PatcherError io(int code) { return PatcherError::io(runtime::IoError::from_errno(code)); }
// Wraps the same failure kind as either VerifyFailed or UpdateFailed, so the table can show that
// the kind is judged in both.
PatcherError updater(pp::VerifyFailureKind kind, bool verify) {
  if (verify) return PatcherError::PatchUpdater{{pp::updater_error::VerifyFailed{kind, "m"}}};
  return PatcherError::PatchUpdater{{pp::updater_error::UpdateFailed{kind, "m"}}};
}

// The verdict comes from the innermost error, whatever contexts wrap it: a missing cache entry two
// contexts down is still repairable, and a cancellation under a context still is not. Conditions
// that a rewrite of the files would meet again, such as a full disk, denied access or a busy file,
// must stay false.
TEST(UpdaterRepairable, WhichFailuresAFullRepairCures) {
  using K = pp::VerifyFailureKind;
  struct Case {
    const char* name;
    PatcherError error;
    bool repairable;
  };
  // The two custom I/O rows differ only in kind, which decides when there is no code:
  // PermissionDenied is refused and InvalidData accepted. In the last row the context text about a
  // partial repair has no influence; the ENOENT beneath it does.
  Case cases[] = {
      {"file not found", io(ENOENT), true},
      {"sharing violation", io(EBUSY), false},
      {"access denied", io(EACCES), false},
      {"disk full", io(ENOSPC), false},
      {"permission kind without code", PatcherError::io(runtime::IoError::custom(runtime::IoErrorKind::PermissionDenied, "x")), false},
      {"other kind without code", PatcherError::io(runtime::IoError::custom(runtime::IoErrorKind::InvalidData, "x")), true},
      {"cache entry missing deep down",
       PatcherError::with_context("a", PatcherError::with_context("b", PatcherError::ChunkCache{{pp::cache_error::EntryMissing{1}}})), true},
      {"cache full", PatcherError::ChunkCache{{pp::cache_error::CacheFull{1, 0}}}, false},
      {"cancelled under context", PatcherError::with_context("a", PatcherError::cancelled()), false},
      {"update failed, missing path", updater(K::MissingPath, false), true},
      {"update failed, resource busy", updater(K::ResourceBusy, false), false},
      {"verify failed, repair required", updater(K::RepairRequired, true), true},
      {"database null", PatcherError::PatchUpdater{{pp::updater_error::DatabaseNull{}}}, false},
      {"repairer error", PatcherError::PatchRepairer{{pp::repairer_error::RechunkFiles{}}}, false},
      {"partial repair failed over I/O", PatcherError::with_context("Error performing partial repair of x", io(ENOENT)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(up::is_repairable_update_error(c.error), c.repairable) << c.name;
}

// Recreating the file gives up what it holds, so the answer may be true only when the content
// itself is unusable or belongs to another application. A locked file, a full disk or missing
// permission says nothing about the content and must give false.
TEST(UpdaterDatabaseStep, OnlyAnUnreadableFileMayBeRecreated) {
  using pp::SqliteError;
  namespace db = pp::db_error;
  struct Case {
    const char* name;
    PatcherError error;
    bool unreadable;
  };
  // The extended code in the second row is 11 | (1 << 8) = 267. Its low byte is 11 again, so the
  // check has to reduce a code to its primary part before comparing.
  Case cases[] = {
      {"not a database", PatcherError::database(db::PragmaReadFailed{"application_id", SqliteError{26, "x"}}), true},
      {"corrupt (extended code)", PatcherError::database(db::OpenFailed{SqliteError{11 | (1 << 8), "x"}}), true},
      {"another application's file", PatcherError::database(db::InvalidApplicationId{1}), true},
      {"locked", PatcherError::database(db::OpenFailed{SqliteError{5, "database is locked"}}), false},
      {"disk full", PatcherError::database(db::CreateTablesFailed{SqliteError{13, "full"}}), false},
      {"cannot open", PatcherError::sqlite(14, "unable to open"), false},
      {"no permission", io(EACCES), false},
      {"corrupt under context", PatcherError::with_context("x", PatcherError::sqlite(11, "malformed")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(up::is_unreadable_database(c.error), c.unreadable) << c.name;
}

// Time moves only when a test writes ms, which makes the timeout limits exact to the millisecond.
struct ManualClock {
  // Atomic because the watchdog task reads the clock in the background while the test thread sets
  // it.
  std::atomic<std::int64_t> ms{0};
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  // The returned function holds a pointer to this clock, so the clock must outlive each watchdog
  // built with it.
  up::WatchdogClock fn() {
    return [this] { return origin + std::chrono::milliseconds(ms.load()); };
  }
};

// The limit is inclusive and counts from the last Progress event: with progress at 600 ms and a
// timeout of 1000 ms, 1599 is still quiet and 1600 fires.
TEST(UpdaterWatchdog, FiresOnceWhenNoProgressForTheTimeout) {
  ManualClock clock;
  runtime::CancellationToken token;
  up::StallWatchdog w(std::chrono::seconds(1), token, clock.fn());
  EXPECT_FALSE(w.check());  // the first tick comes at once
  clock.ms = 600;
  w.observe(ev::event::Progress{});
  clock.ms = 1500;
  EXPECT_FALSE(w.check());  // 0.9 s since the last progress
  // Had this event restarted the period at 1500, the check at 1600 would see only 100 ms and stay
  // quiet.
  w.observe(ev::event::FileCompleted{"x", 1});  // other events do not count
  clock.ms = 1599;
  EXPECT_FALSE(w.check());
  clock.ms = 1600;
  EXPECT_TRUE(w.check());
  EXPECT_TRUE(w.timed_out());
  EXPECT_TRUE(token.is_cancelled());
  // Progress after the firing must not re-arm the watchdog, since the token has already been
  // cancelled and cannot be taken back.
  w.observe(ev::event::Progress{});
  EXPECT_TRUE(w.check());  // fired for good
}

TEST(UpdaterWatchdog, ProgressKeepsItQuietAndATimeBeforeTheLastProgressCountsAsZero) {
  ManualClock clock;
  runtime::CancellationToken token;
  up::StallWatchdog w(std::chrono::seconds(1), token, clock.fn());
  // The rounds cover 90 seconds in total, far past the timeout, but each gap is 900 ms and so
  // below it.
  for (int i = 1; i <= 100; ++i) {
    clock.ms = i * 900;
    w.observe(ev::event::Progress{});
    EXPECT_FALSE(w.check());
  }
  // The last progress was at 90000 ms, so the difference is negative here. It has to count as no
  // idle time and not as a huge one.
  clock.ms = 10;  // a clock reading before the last progress
  EXPECT_FALSE(w.check());
  EXPECT_FALSE(token.is_cancelled());
}

// The task owns two things for its lifetime: a handler on the emitter that passes events to the
// watchdog, and a periodic check. Leaving the scope must end both.
TEST(UpdaterWatchdog, TaskTracksProgressEventsAndRemovesItsHandler) {
  ManualClock clock;
  runtime::CancellationToken token;
  auto emitter = ev::EventEmitter::create();
  auto w = std::make_shared<up::StallWatchdog>(std::chrono::seconds(2), token, clock.fn());
  {
    up::StallWatchdogTask task(w, emitter, std::chrono::milliseconds(2));
    EXPECT_EQ(emitter->subscriber_count(), 1u);
    clock.ms = 1500;
    emitter->emit(ev::event::Progress{});  // through the registered handler
    // Only 1.5 s after the progress at 1500. If the handler had not delivered that event, 3 s
    // would have passed and the 2 s timeout would have fired.
    clock.ms = 3000;
    EXPECT_FALSE(w->check());
    clock.ms = 3600;
    // The clock now stands 2.1 s after the progress, but the cancellation comes from the task's
    // own check, so the test has to wait in real time. The loop ends as soon as the token is
    // cancelled and gives up after 30000 short sleeps.
    for (int i = 0; i < 30000 && !token.is_cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(token.is_cancelled());
  }
  EXPECT_EQ(emitter->subscriber_count(), 0u);

  // Stopped before it fires: nothing is cancelled.
  runtime::CancellationToken quiet;
  // The manual clock stays at 3600 from here on, so no idle time builds up for this watchdog
  // however often the task checks it.
  auto idle = std::make_shared<up::StallWatchdog>(std::chrono::seconds(1), quiet, clock.fn());
  { up::StallWatchdogTask task(idle, emitter, std::chrono::milliseconds(1)); }
  EXPECT_FALSE(quiet.is_cancelled());
  EXPECT_FALSE(idle->timed_out());
}

}  // namespace

namespace {

// A run that fails after its watchdog fired keeps the failure's chain under
// the stall; the cancellation the watchdog caused is what callers decide by.
TEST(UpdaterWatchdog, AStalledFailureKeepsItsChainUnderTheStall) {
  using patcher::patch::PatcherError;
  struct Case {
    std::string name;
    PatcherError failure;
    // Expected messages from the outermost context to the root cause.
    std::vector<std::string> chain;
    // True when the result must unwrap to a VerifyFailed of kind RepairRequired, which the cases
    // starting from a cancellation do.
    bool repair_required;
  };
  std::vector<Case> cases;
  cases.push_back({"cancelled under two contexts",
                   PatcherError::with_context("Error performing update",
                                              PatcherError::with_context("Error writing file a", PatcherError::cancelled())),
                   {"Patch stalled: no progress for 30 secs", "Error performing update", "Error writing file a",
                    "Cancelled after no progress for 30 secs"},
                   true});
  cases.push_back({"bare cancellation", PatcherError::cancelled(),
                   {"Patch stalled: no progress for 30 secs", "Cancelled after no progress for 30 secs"}, true});
  // This failure did not come from the cancellation, so it gets the stall message on top but keeps
  // its own type and root message.
  cases.push_back({"another failure is kept as it is",
                   PatcherError::with_context("Error verifying install at /g", PatcherError::invalid_data("bad")),
                   {"Patch stalled: no progress for 30 secs", "Error verifying install at /g", "Invalid data: bad"},
                   false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 30 seconds given here are the ones that appear in the expected texts.
    const PatcherError stalled = up::stalled_failure(c.failure, std::chrono::seconds(30));
    EXPECT_EQ(stalled.chain(), c.chain);
    // The stall message and the failure's own contexts lie on top, so they are stripped before the
    // type is looked at.
    const auto* updater = stalled.without_context().get_if<PatcherError::PatchUpdater>();
    EXPECT_EQ(updater != nullptr, c.repair_required);
    if (updater != nullptr) {
      const auto* verify = std::get_if<patcher::patch::updater_error::VerifyFailed>(&updater->error.value);
      // Fatal, because the next check dereferences the pointer.
      ASSERT_NE(verify, nullptr);
      EXPECT_EQ(verify->kind, patcher::patch::VerifyFailureKind::RepairRequired);
    }
  }
}

}  // namespace
