// Pins and evictions of cached chunks by planned reads, and reads through
// guards, against a real chunk cache file.

#include <gtest/gtest.h>

#include "patcher/patch/executor/cached_chunk_tracker/cached_read.hpp"
#include "patcher/patch/executor/cached_chunk_tracker/tracker.hpp"
#include "patcher/tests/executor_test_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using chunk_cache::PatchChunkCache;
using test::run_on;

// One entry of the plan given to the tracker: a chunk and the number of planned reads that will
// consume it.
struct Ref { std::int64_t chunk_id; std::uint32_t ref_count; };

// The order of the members matters: the cache's initializer uses io, pool and dir, so they must be
// declared before it, and they are destroyed after it.
struct TrackerTest : ::testing::Test {
  boost::asio::io_context io;
  runtime::BlockingPool pool{4};
  test::TempDir dir;
  std::shared_ptr<PatchChunkCache> cache =
      run_on(io, PatchChunkCache::create(pool, platform::posix_file_system(), dir.path(), runtime::CancellationToken())).value();

  std::shared_ptr<CachedChunkTracker> tracker(std::vector<Ref> refs, std::optional<std::string> selector = {}) {
    return CachedChunkTracker::create(refs, CachedChunkTracker::Options{std::move(selector)});
  }
  // Stores the chunk and lets the tracker pin it, as the caching steps do.
  void store(CachedChunkTracker& t, std::int64_t id) {
    // Each of the 16 bytes is the low byte of the id, so chunk 7 holds sixteen sevens and a later
    // read can be recognised by its content.
    auto data = std::make_shared<const chunk_cache::Bytes>(16, std::uint8_t(id));
    // A failed ASSERT returns from this helper only, which keeps the tracker from pinning a chunk
    // that was not written.
    ASSERT_TRUE(run_on(io, cache->write_chunk(id, data, 16)));
    t.pin_if_referenced(*cache, id);
  }
};

TEST_F(TrackerTest, LastPlannedReadEvicts) {
  auto t = tracker({{7, 2}});
  store(*t, 7);
  EXPECT_TRUE(t->holds_pin(7));
  // Resetting the guard is what ends the planned read. The count goes from 2 to 1 here and the
  // chunk stays; the second reset uses up the count, drops the tracker's pin and evicts.
  CachedChunkGuard::consume(cache, t, 7).reset();
  EXPECT_EQ(t->ref_count(7), 1u);
  EXPECT_TRUE(is_chunk_cached(*cache, 7));
  CachedChunkGuard::consume(cache, t, 7).reset();
  EXPECT_EQ(t->ref_count(7), std::nullopt);
  EXPECT_FALSE(t->holds_pin(7));
  EXPECT_FALSE(is_chunk_cached(*cache, 7));
  EXPECT_EQ(cache->index_snapshot().pin_count(7), 0u);
}

TEST_F(TrackerTest, StoredTwicePinnedOnce) {
  auto t = tracker({{7, 1}});
  store(*t, 7);
  store(*t, 7);
  // A second pin would survive the single planned read below and keep the chunk in the cache.
  EXPECT_EQ(cache->index_snapshot().pin_count(7), 1u);
  CachedChunkGuard::consume(cache, t, 7).reset();
  EXPECT_FALSE(is_chunk_cached(*cache, 7));
}

TEST_F(TrackerTest, ConsumingWithoutACountLogsAndKeepsTheChunk) {
  runtime::log::CaptureScope capture;
  auto t = tracker({{7, 1}});
  store(*t, 7);
  CachedChunkGuard::consume(cache, t, 7).reset();
  store(*t, 7);  // stored again after its last planned read: not pinned by the tracker
  EXPECT_FALSE(t->holds_pin(7));
  // The count was used up by the first consume, so this release finds none. It logs an error and
  // leaves the chunk alone instead of evicting data it has no claim on.
  CachedChunkGuard::consume(cache, t, 7).reset();
  EXPECT_TRUE(is_chunk_cached(*cache, 7));
  auto errors = capture.sink().find("Error checking for eviction of cached chunk 0000000000000007");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, runtime::log::Level::Error);
  EXPECT_EQ(errors[0].target, kTrackerTarget);
}

TEST_F(TrackerTest, ReadGuardsAndZeroCountsNeverEvict) {
  // Chunk 8 has no planned reads and gets no entry. Chunk 9 is listed twice and the later count
  // wins, giving 1 and not 4.
  auto t = tracker({{7, 1}, {8, 0}, {9, 3}, {9, 1}});
  EXPECT_EQ(t->ref_count(8), std::nullopt);
  EXPECT_EQ(t->ref_count(9), 1u);  // replaced, not added
  store(*t, 7);
  store(*t, 8);
  EXPECT_FALSE(t->holds_pin(8));
  // Unlike consume, a read guard leaves the count as it was, so chunk 7 still has its one planned
  // read afterwards.
  CachedChunkGuard::read(cache, t, 7).reset();
  CachedChunkGuard::read(cache, t, 8).reset();
  EXPECT_EQ(t->ref_count(7), 1u);
  EXPECT_TRUE(is_chunk_cached(*cache, 7));
  EXPECT_TRUE(is_chunk_cached(*cache, 8));
}

TEST_F(TrackerTest, ReaderPinOutlivesTheLastPlannedRead) {
  auto t = tracker({{7, 1}});
  store(*t, 7);
  // The reader has a pin of its own beside the tracker's. When the consume below gives up the
  // tracker's pin, this one still prevents the eviction.
  auto reader = CachedChunkGuard::read(cache, t, 7);
  CachedChunkGuard::consume(cache, t, 7).reset();
  EXPECT_EQ(t->ref_count(7), std::nullopt);
  EXPECT_TRUE(is_chunk_cached(*cache, 7));  // the reader still pins it
  reader.reset();
  EXPECT_TRUE(is_chunk_cached(*cache, 7));  // and it stays until the cache goes
  EXPECT_EQ(cache->index_snapshot().pin_count(7), 0u);
}

TEST_F(TrackerTest, GuardPinsBeforeThePresenceCheck) {
  // With an empty plan the tracker pins nothing, so the guard's own pin is the only protection the
  // chunk has.
  auto t = tracker({});
  store(*t, 7);
  auto guard = CachedChunkGuard::read(cache, t, 7);
  ASSERT_TRUE(guard->cached());
  cache->evict_chunk(7);  // someone else evicts meanwhile
  EXPECT_TRUE(guard->cached());
}

TEST_F(TrackerTest, ChunkThatLeftTheCacheIsReadFromItsLocalSource) {
  auto t = tracker({{7, 2}});
  store(*t, 7);
  int local_reads = 0;
  // The fill value 0xAA differs from the cached bytes, so dest shows which source was used. The
  // lambda is a named local because its coroutine reaches the captures through it and needs it
  // alive until run_on returns.
  auto local = [&](std::span<std::uint8_t> dest) -> boost::asio::awaitable<PatcherResult<void>> {
    ++local_reads;
    std::fill(dest.begin(), dest.end(), std::uint8_t(0xAA));
    co_return PatcherResult<void>{};
  };
  std::vector<std::uint8_t> dest(16);
  // Both reads pass true and count as planned ones: this call takes the count from 2 to 1, the
  // later one uses it up.
  EXPECT_EQ(run_on(io, read_cached_or_local(cache, t, 7, true, dest, local)).value(), CachedReadSource::Cache);
  EXPECT_EQ(dest, std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(local_reads, 0);

  // The chunk leaves the cache before its second planned read.
  cache->unpin_chunk(7);
  // One planned read is left, so the tracker still pins the chunk. That pin is taken off by hand
  // first, to let the eviction succeed.
  cache->evict_chunk(7);
  ASSERT_FALSE(is_chunk_cached(*cache, 7));
  EXPECT_EQ(run_on(io, read_cached_or_local(cache, t, 7, true, dest, local)).value(), CachedReadSource::Local);
  EXPECT_EQ(dest, std::vector<std::uint8_t>(16, 0xAA));
  EXPECT_EQ(local_reads, 1);
  EXPECT_EQ(t->ref_count(7), std::nullopt);  // the planned read still counted
}

TEST_F(TrackerTest, ReferenceDiagnosticsForSelectedChunks) {
  runtime::log::CaptureScope capture;
  // The selector "ab12" picks 00000000AB120000 and not 0000000000001000: letter case does not
  // matter, and the selector need not be the whole id.
  const std::int64_t chosen = 0x00000000AB120000, other = 0x1000;
  auto t = tracker({{chosen, 2}, {other, 1}}, "ab12");
  store(*t, chosen);
  store(*t, other);
  CachedChunkGuard::consume(cache, t, chosen).reset();
  CachedChunkGuard::consume(cache, t, chosen).reset();
  CachedChunkGuard::consume(cache, t, other).reset();

  auto pins = capture.sink().find("Cache ref diag: pin if referenced");
  auto releases = capture.sink().find("Cache ref diag: release after use");
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(pins.empty());
  for (const auto& e : pins) EXPECT_EQ(e.field_value("chunk_id"), "00000000AB120000");
  // Three guards are consumed but only two releases are logged, as the unselected chunk is
  // filtered out.
  ASSERT_EQ(releases.size(), 2u);
  // The logged count is the one after the release: 2 becomes 1 and the pin stays, then 1 becomes 0
  // and the pin goes.
  EXPECT_EQ(releases[0].field_value("refcount"), "1");
  EXPECT_EQ(releases[0].field_value("unpinned"), "false");
  EXPECT_EQ(releases[1].field_value("refcount"), "0");
  EXPECT_EQ(releases[1].field_value("unpinned"), "true");
  EXPECT_EQ(releases[1].level, runtime::log::Level::Debug);
}

}  // namespace
}  // namespace patcher::patch::executor
