// The request cache with a manual clock and a scripted loader: the age
// windows, the time-to-live, shared loads and their failures, cancellation,
// background refreshes, capacity and invalidation; the canonical resolve key.

#include "duskline/request_cache/request_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/request_cache/keys.hpp"
#include "runtime/async/completion.hpp"

namespace request_cache_test {

namespace asio = boost::asio;
using namespace duskline::request_cache;
using duskline::errors::AgentError;
using duskline::errors::AgentResult;
using duskline::errors::CodedError;
using duskline::errors::ErrorCode;
using namespace std::chrono_literals;

using Cache = RequestCache<int, std::string>;
using Entry = Cache::Entry;

// Drives the cache on one thread with a manual clock, so each age boundary and interleaving is
// exact. A read is spawned on the io_context and moves when pump polls it; a loader held at its
// gate stays suspended across pumps until the test opens the gate or cancels the read. The loader
// numbers its runs, so a value such as "v2" tells which run produced it. With these settings an
// entry is fresh below 30 s, served but refreshed from 30 s, and reloaded before serving from 60
// s.
constexpr CacheSettings kWindows{64, std::nullopt, 30s, 60s};
// No age windows: an entry is served unchanged until it is 60 s old and then counts as absent,
// with no refresh behind a read.
constexpr CacheSettings kTimeToLive{64, 60s, std::nullopt, std::nullopt};

// Counts its runs, records the previous entries it was handed, and answers
// "v<run>" or a failure, at once or when the test opens its gate.
struct ScriptedLoader {
  int runs = 0;
  std::vector<std::string> previous;  // "" for none
  bool fail = false;
  std::shared_ptr<runtime::async::Completion<bool>> gate;

  Cache::Loader loader() {
    return [this](Entry prev, runtime::CancellationToken token) { return run(std::move(prev), std::move(token)); };
  }
  // The run number is taken before the wait and fail is read after it, so a test can hold a run
  // and still choose its outcome.
  asio::awaitable<AgentResult<std::string>> run(Entry prev, runtime::CancellationToken token) {
    const int run = ++runs;
    previous.push_back(prev ? prev->value : "");
    // A copy of the pointer, because hold and open replace or empty the member while this run is
    // suspended on its own gate.
    if (auto g = gate) {
      // Without this a cancelled run would stay suspended. The false is not looked at: the run
      // goes on to produce an answer, and it is up to the cache not to store it.
      auto on_cancel = token.on_cancel([g] { g->set(false); });
      co_await runtime::async::Completion<bool>::wait(g);
    }
    if (fail)
      co_return std::unexpected(
          CodedError{ErrorCode::RegistryUnavailable, "registry down", std::nullopt}.into_error().with_context("calling registry"));
    co_return "v" + std::to_string(run);
  }
  // Affects later runs only; a run already waiting keeps the gate it copied.
  void hold() { gate = std::make_shared<runtime::async::Completion<bool>>(); }
  // Needs a hold before it. Moving the gate out of the member also means that later runs are not
  // held.
  void open() {
    auto g = std::move(gate);
    g->set(true);
  }
};

struct CacheFixture {
  explicit CacheFixture(CacheSettings settings) : cache(settings, clock) {}

  // Queues the read without running it; out is filled by a later pump and must outlive the
  // coroutine, which keeps a reference to it.
  void start(int key, std::optional<AgentResult<std::string>>& out, runtime::CancellationToken token = {}, bool force = false) {
    // The lambda has no captures and takes everything as parameters, because the lambda object is
    // gone before the coroutine runs; parameters live in the coroutine's frame, captures would
    // dangle.
    asio::co_spawn(
        io,
        [](Cache c, int k, Cache::Loader l, runtime::CancellationToken t, bool f,
           std::optional<AgentResult<std::string>>& o) -> asio::awaitable<void> {
          auto r = f ? co_await c.force_refresh(k, std::move(l), std::move(t)) : co_await c.get(k, std::move(l), std::move(t));
          o.emplace(std::move(r));
        }(cache, key, loader.loader(), std::move(token), force, out),
        asio::detached);
  }
  void pump() {
    // An io_context that has run out of work is stopped, and poll then does nothing until restart.
    // Polling runs what is ready and returns, so a held loader does not block the test.
    io.restart();
    io.poll();
    io.restart();
  }
  // One read to its end.
  AgentResult<std::string> read(int key, bool force = false) {
    // Suits reads that can end in one pump. That includes a due read with the loader held, since
    // the old entry is served without waiting. The same pump also runs a refresh the read started.
    std::optional<AgentResult<std::string>> out;
    start(key, out, {}, force);
    pump();
    EXPECT_TRUE(out.has_value());
    if (!out) return std::unexpected(AgentError::message("read did not finish"));
    return std::move(*out);
  }
  std::string value(int key, bool force = false) {
    auto r = read(key, force);
    return r ? *r : "error: " + r.error().to_string();
  }

  // Declared before cache, whose constructor takes it.
  runtime::ManualClock clock;
  asio::io_context io;
  Cache cache;
  ScriptedLoader loader;
};

TEST(RequestCache, ManifestStateWindows) {
  struct Row {
    std::chrono::nanoseconds age;
    std::string served;
    int runs_after;  // loader runs once the read (and a refresh it started) ended
  };
  const std::vector<Row> rows = {
      {29'999ms, "v1", 1},  // fresh: served, nothing fetched
      {30s, "v1", 2},       // due: served, refreshed behind it
      {59'999ms, "v1", 2},
      {60s, "v2", 2},       // stale: the reader waits for a new fetch
  };
  for (const auto& row : rows) {
    CacheFixture f(kWindows);
    ASSERT_EQ(f.value(1), "v1");
    f.clock.advance(row.age);
    EXPECT_EQ(f.value(1), row.served) << row.age.count();
    EXPECT_EQ(f.loader.runs, row.runs_after) << row.age.count();
    // Both the refresh behind a due read and the reload of a stale entry hand the loader the old
    // entry.
    if (row.runs_after == 2) EXPECT_EQ(f.loader.previous.back(), "v1") << row.age.count();
  }
  // The refresh stored its answer with a new fetch instant.
  CacheFixture f(kWindows);
  f.value(1);
  f.clock.advance(30s);
  EXPECT_EQ(f.value(1), "v1");
  EXPECT_EQ(f.value(1), "v2");
  // This is 59 s after the first fetch but 29 s after the refresh. Had the refresh kept the old
  // instant, the entry would be due and a third run would start.
  f.clock.advance(29s);
  EXPECT_EQ(f.value(1), "v2");
  EXPECT_EQ(f.loader.runs, 2);
}

TEST(RequestCache, AFailedStaleReloadLeavesNoEntryAndTheNextLoadHasNoPrevious) {
  CacheFixture f(kWindows);
  f.value(1);
  f.clock.advance(61s);
  f.loader.fail = true;
  EXPECT_EQ(f.value(1), "error: calling registry: registry down");
  EXPECT_EQ(f.cache.peek(1), nullptr);
  f.loader.fail = false;
  // The failed reload counted as run 2, so this is v3. The stale entry was handed to that failed
  // run and then dropped, so run 3 gets none.
  EXPECT_EQ(f.value(1), "v3");
  EXPECT_EQ(f.loader.previous, (std::vector<std::string>{"", "v1", ""}));
}

TEST(RequestCache, TimeToLiveWithoutWindows) {
  CacheFixture f(kTimeToLive);
  f.value(1);
  f.clock.advance(59s);
  EXPECT_EQ(f.value(1), "v1");
  // The age is now exactly 60 s, which already counts as expired. Unlike a stale entry under the
  // windows, an expired one is not handed to the loader.
  f.clock.advance(1s);
  EXPECT_EQ(f.value(1), "v2");
  EXPECT_EQ(f.loader.previous, (std::vector<std::string>{"", ""}));
}

TEST(RequestCache, ConcurrentReadersShareOneLoadAndItsOutcome) {
  for (const bool fail : {false, true}) {
    CacheFixture f(kTimeToLive);
    f.loader.fail = fail;
    f.loader.hold();
    // Sized up front and not grown, because the spawned reads hold references to the elements.
    std::vector<std::optional<AgentResult<std::string>>> got(10);
    for (auto& g : got) f.start(7, g);
    f.pump();
    EXPECT_EQ(f.loader.runs, 1);
    f.loader.open();
    f.pump();
    for (auto& g : got) {
      ASSERT_TRUE(g.has_value());
      if (!fail) {
        ASSERT_TRUE(g->has_value());
        EXPECT_EQ(**g, "v1");
      } else {
        ASSERT_FALSE(g->has_value());
        EXPECT_EQ(duskline::errors::error_code_for(g->error()), ErrorCode::RegistryUnavailable);
        EXPECT_EQ(g->error().to_string(), "calling registry: registry down");
        EXPECT_EQ(g->error().size(), 1u);  // rebuilt: code and message, no chain
      }
    }
    EXPECT_EQ(f.loader.runs, 1);
    // A failure is not remembered.
    f.loader.fail = false;
    // After a failure this read loads again as run 2; after a success it is served the stored v1.
    EXPECT_EQ(f.value(7), fail ? "v2" : "v1");
  }
}

TEST(RequestCache, ACancelledLoadingReaderLeavesAWaiterToLoad) {
  CacheFixture f(kTimeToLive);
  f.loader.hold();
  runtime::CancellationToken first_token;
  std::optional<AgentResult<std::string>> first, second;
  f.start(1, first, first_token);
  f.start(1, second);
  f.pump();
  ASSERT_EQ(f.loader.runs, 1);
  // Cancelling completes the first gate, so the take-over needs a gate of its own to be seen
  // waiting.
  f.loader.hold();  // the take-over waits too
  first_token.cancel();
  f.pump();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(duskline::errors::error_code_for(first->error()), ErrorCode::Cancelled);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(f.loader.runs, 2);
  f.loader.open();
  f.pump();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "v2");  // nothing stored by the abandoned load
}

TEST(RequestCache, DueReadsShareOneRefreshAndEachLogsItsFailure) {
  CacheFixture f(kWindows);
  runtime::log::CaptureScope capture;
  f.value(1);
  f.clock.advance(40s);
  f.loader.fail = true;
  f.loader.hold();
  EXPECT_EQ(f.value(1), "v1");
  // A second due read at 41 s, while the first refresh is still held: it is served v1 at once and
  // joins the run in progress.
  f.clock.advance(1s);
  EXPECT_EQ(f.value(1), "v1");
  EXPECT_EQ(f.loader.runs, 2);  // two refresh tasks, one loader run
  f.loader.open();
  f.pump();
  const auto failed = capture.sink().find("request cache background refresh failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, runtime::log::Level::Debug);
  EXPECT_EQ(failed[0].target, "duskline::request_cache");
  EXPECT_EQ(failed[0].field_value("error"), "calling registry: registry down");
  // The old entry is served again and the next due read refreshes anew.
  f.loader.fail = false;
  // Serves v1 and, in the same pump, finishes the refresh as run 3, so the read after it gets v3.
  EXPECT_EQ(f.value(1), "v1");
  EXPECT_EQ(f.loader.runs, 3);
  EXPECT_EQ(f.value(1), "v3");
}

TEST(RequestCache, ForceRefreshFetchesAndHandsTheCurrentEntry) {
  CacheFixture f(kTimeToLive);
  EXPECT_EQ(f.value(1, /*force=*/true), "v1");
  EXPECT_EQ(f.value(1, /*force=*/true), "v2");
  // The forced result was stored: this read runs no loader, so previous keeps just two records.
  EXPECT_EQ(f.value(1), "v2");
  EXPECT_EQ(f.loader.previous, (std::vector<std::string>{"", "v1"}));
}

TEST(RequestCache, CapacityBoundsTheEntries) {
  CacheFixture f(kTimeToLive);
  // Keys 0 to 64 are one more than the capacity of 64, so exactly one entry must go.
  for (int key = 0; key < 65; ++key) f.value(key);
  EXPECT_EQ(f.cache.size(), 64u);
  EXPECT_EQ(f.cache.peek(0), nullptr);  // the least recently used one left
  EXPECT_NE(f.cache.peek(64), nullptr);
}

TEST(RequestCache, InvalidateAllForgetsStoredEntriesButNotLoadsInFlight) {
  CacheFixture f(kTimeToLive);
  f.value(1);
  f.loader.hold();
  std::optional<AgentResult<std::string>> in_flight;
  f.start(2, in_flight);
  f.pump();
  f.cache.invalidate_all();
  f.loader.open();
  f.pump();
  ASSERT_TRUE(in_flight && in_flight->has_value());
  EXPECT_EQ(f.cache.peek(1), nullptr);
  EXPECT_NE(f.cache.peek(2), nullptr);  // stored after the call, under its own key
  // Key 1 took run 1 and key 2 took run 2, so loading key 1 again is run 3.
  EXPECT_EQ(f.value(1), "v3");
}

TEST(RequestCache, AClockReadingEarlierGivesAgeZero) {
  // The current time comes first and the fetch time second; 5 s against 7 s would be negative and
  // is raised to zero.
  EXPECT_EQ(entry_age(5s, 7s), 0s);
  EXPECT_EQ(entry_age(7s, 5s), 2s);
}

TEST(ResolveKey, OneKeyForOrderRepeatsAndLetterCase) {
  const auto a = *runtime::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  const auto b = *runtime::Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
  const auto product = *runtime::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");
  const auto key = make_resolve_key(9, product, "windows", "x86_64", {a, b});
  // Letter case is folded, and the ids are sorted with repeats removed: {b, a, a} becomes {a, b}.
  // Without this, equal requests would miss each other's cache entry.
  EXPECT_EQ(make_resolve_key(9, product, "WINDOWS", "X86_64", {b, a, a}), key);
  EXPECT_EQ(key.module_ids, (std::vector<runtime::Uuid>{a, b}));
  EXPECT_NE(make_resolve_key(8, product, "windows", "x86_64", {a, b}), key);
  EXPECT_NE(make_resolve_key(9, product, "windows", "x86_64", {a}), key);
  // The two platforms end in an upper-case and a lower-case e with an acute accent in UTF-8.
  // Folding covers ASCII letters only, so the keys differ.
  EXPECT_NE(make_resolve_key(9, product, "windows\xc3\x89", "x86_64", {a, b}), make_resolve_key(9, product, "windows\xc3\xa9", "x86_64", {a, b}));
}

}  // namespace request_cache_test
