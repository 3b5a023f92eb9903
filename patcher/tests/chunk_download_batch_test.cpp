/*
 * These tests pin down how pending chunks become download batches. PendingChunks groups entries by
 * bundle and hands out bundles in turn, and build_batch drains one bundle in offset order into
 * byte ranges until a limit stops it. The tests then check that a batch can be turned back into
 * its entries, how many bytes an attempt is credited with, and which chunking version a download
 * accepts. No network is involved.
 */
#include <gtest/gtest.h>

#include "patcher/patch/download/chunk_download_queue/batch.hpp"
#include "patcher/patch/download/chunk_fetch.hpp"

namespace {
using namespace patcher::patch::executor::chunk_download_queue;

constexpr BundleKey kBundle{42, 3};

// The uncompressed size is set to twice the compressed one, so a total that mixes up the two shows
// at once.
ManifestChunkEntry chunk(std::int64_t id, std::uint64_t offset, std::uint32_t size) {
  return {id, kBundle.first, offset, size, size * 2, kBundle.second};
}

// Each insert must report true, so a test that lists the same chunk twice by mistake fails here.
PendingChunks pending_of(const std::vector<ManifestChunkEntry>& entries) {
  PendingChunks pending;
  for (const auto& e : entries) EXPECT_TRUE(pending.insert(e));
  return pending;
}

TEST(BuildBatch, MergesNearbyChunksIntoOneRangeWithTheGapsPaidFor) {
  // Inserted out of order on purpose: the batch must come out sorted by offset.
  auto pending = pending_of({chunk(3, 250, 100), chunk(1, 0, 100), chunk(2, 100, 100)});
  const auto batch = build_batch(pending, kBundle, BatchLimits{});
  ASSERT_EQ(batch.ranges.size(), 1u);
  EXPECT_EQ(batch.ranges[0].start, 0u);
  // The range runs from 0 to 350, which is 300 bytes of chunks plus the gap from 200 to 250. The
  // uncompressed total is twice 300, as gaps hold no chunk data.
  EXPECT_EQ(batch.ranges[0].length, 350u);
  EXPECT_EQ(batch.total_compressed_bytes, 350u);
  EXPECT_EQ(batch.total_uncompressed_bytes, 600u);
  ASSERT_EQ(batch.chunks.size(), 3u);
  EXPECT_EQ(batch.chunks[0].range_offset, 0u);
  EXPECT_EQ(batch.chunks[1].range_offset, 100u);
  EXPECT_EQ(batch.chunks[2].range_offset, 250u);
  EXPECT_EQ(batch.bundle_id, 42);
  EXPECT_EQ(batch.endpoint_group_id, 3);
  EXPECT_EQ(pending.chunk_count(), 0u);
  EXPECT_FALSE(pending.has_chunks(kBundle));
}

TEST(BuildBatch, LimitsEndTheBatchAndLeaveTheRestPending) {
  struct Case {
    const char* name;
    std::vector<ManifestChunkEntry> chunks;
    BatchLimits limits;
    std::size_t ranges;
    std::size_t taken;
  };
  const std::uint32_t mib = 1024 * 1024;
  std::vector<ManifestChunkEntry> seventy_ranges;
  // Chunks of 10 bytes every 1000 leave gaps of 990, far too wide to merge, so each chunk needs
  // its own range.
  for (int i = 0; i < 70; ++i) seventy_ranges.push_back(chunk(i + 1, std::uint64_t(i) * 1000, 10));
  // The limits are bytes, ranges and gap. Zero lifts the first two, but as a gap it means that
  // only touching chunks merge. With `{}`, a chunk ending at 100 merges with one at 228 but not
  // with one at 229. The byte limit never refuses the first chunk, so 20 MiB goes out alone, while
  // 6 + 3 MiB would pass 8 and the second chunk waits.
  const std::vector<Case> cases = {
      {"gap of 128 merges", {chunk(1, 0, 100), chunk(2, 228, 10)}, {}, 1, 2},
      {"gap of 129 opens a range", {chunk(1, 0, 100), chunk(2, 229, 10)}, {}, 2, 2},
      {"gap limit 0 merges only back to back", {chunk(1, 0, 100), chunk(2, 100, 10), chunk(3, 111, 1)}, {8 * mib, 64, 0}, 2, 3},
      {"the 65th range ends the batch", seventy_ranges, {}, 64, 64},
      {"no range limit", seventy_ranges, {8 * mib, 0, 128}, 70, 70},
      {"a 20 MiB chunk forms a batch alone", {chunk(1, 0, 20 * mib), chunk(2, 20 * mib, 10)}, {}, 1, 1},
      {"a chunk past 8 MiB waits", {chunk(1, 0, 6 * mib), chunk(2, 6 * mib, 3 * mib)}, {}, 1, 1},
      {"exactly 8 MiB stops there", {chunk(1, 0, 4 * mib), chunk(2, 4 * mib, 4 * mib), chunk(3, 8 * mib, 1)}, {}, 1, 2},
      {"no byte limit", {chunk(1, 0, 6 * mib), chunk(2, 6 * mib, 3 * mib)}, {0, 64, 128}, 1, 2},
      {"an overlapping chunk ends the batch", {chunk(1, 0, 100), chunk(2, 50, 100)}, {}, 1, 1},
  };
  for (const auto& c : cases) {
    auto pending = pending_of(c.chunks);
    const auto batch = build_batch(pending, kBundle, c.limits);
    EXPECT_EQ(batch.ranges.size(), c.ranges) << c.name;
    EXPECT_EQ(batch.chunks.size(), c.taken) << c.name;
    EXPECT_EQ(pending.chunk_count(), c.chunks.size() - c.taken) << c.name;
    // What stays pending is the next batch's first chunk, in file order.
    if (c.taken < c.chunks.size()) {
      // Whatever stopped the first batch, the next must take at least one chunk, or a caller
      // looping over the bundle would make no progress.
      const auto next = build_batch(pending, kBundle, c.limits);
      ASSERT_FALSE(next.chunks.empty()) << c.name;
    }
  }
}

TEST(BuildBatch, EntriesRebuiltFromABatchAreTheOriginals) {
  const std::vector<ManifestChunkEntry> entries = {chunk(-5, 0, 100), chunk(7, 150, 20), chunk(9, 5000, 30)};
  auto pending = pending_of(entries);
  const auto batch = build_batch(pending, kBundle, BatchLimits{});
  ASSERT_EQ(batch.chunks.size(), 3u);
  // The indexes line up only because the entries are listed in offset order. The negative id and
  // the far chunk in a second range must survive the round trip too.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(batch.entry_of(batch.chunks[i]), entries[i]);
}

TEST(ChunkFetchCredit, AnAttemptIsCreditedOnlyWithWhatItDelivered) {
  auto pending = pending_of({chunk(1, 0, 100), chunk(2, 150, 200), chunk(3, 400, 50)});
  const auto batch = build_batch(pending, kBundle, BatchLimits{});
  // The chunks add up to 350 bytes, and the two 50-byte gaps make it 450.
  ASSERT_EQ(batch.total_compressed_bytes, 450u);
  struct Case { const char* name; std::set<std::int64_t> delivered; std::uint64_t credited; };
  // Gaps are credited only when every chunk arrived. Otherwise the delivered chunks' compressed
  // sizes are summed: ids 1 and 3 give 100 + 50 = 150. Id 99 is not in the batch and adds nothing.
  const std::vector<Case> cases = {
      {"everything: the ranges with their gaps", {1, 2, 3}, 450},
      {"two of three", {1, 3}, 150},
      {"nothing", {}, 0},
      {"chunks of other batches do not count", {2, 99}, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(patcher::patch::executor::chunk_fetch::credited_bytes(batch, c.delivered, 450), c.credited) << c.name;
}

TEST(PendingChunks, CountsOnceAndServesBundlesOldestFirst) {
  PendingChunks pending;
  EXPECT_TRUE(pending.insert({1, 10, 0, 5, 50, 0}));
  // The refused duplicate must leave the totals alone: 50 + 70 + 10 = 130 uncompressed and 5 + 7 +
  // 1 = 13 compressed.
  EXPECT_FALSE(pending.insert({1, 10, 0, 5, 50, 0}));
  EXPECT_TRUE(pending.insert({2, 20, 0, 7, 70, 0}));
  EXPECT_TRUE(pending.insert({3, 10, 100, 1, 10, 0}));
  EXPECT_EQ(pending.chunk_count(), 3u);
  EXPECT_EQ(pending.uncompressed_bytes(), 130u);
  EXPECT_EQ(pending.compressed_bytes(), 13u);
  EXPECT_EQ(pending.ready_count(), 2u);  // each bundle once
  EXPECT_EQ(pending.take_ready(), (BundleKey{10, 0}));
  EXPECT_EQ(pending.pop_first({10, 0})->chunk_id, 1);
  // Taking a bundle removes it from the ready queue even if chunks remain, so it must be
  // rescheduled. It then queues behind bundle 20, which was already waiting.
  pending.reschedule({10, 0});
  EXPECT_EQ(pending.take_ready(), (BundleKey{20, 0}));
  EXPECT_EQ(pending.take_ready(), (BundleKey{10, 0}));
  EXPECT_EQ(pending.pop_first({10, 0})->chunk_id, 3);
  EXPECT_FALSE(pending.has_chunks({10, 0}));
  pending.reschedule({10, 0});  // empty: not queued again
  EXPECT_EQ(pending.ready_count(), 0u);
  EXPECT_FALSE(pending.pop_first({10, 0}).has_value());
}

// A batch that found no endpoint free goes back to the front: the readers
// need its chunks before those of the bundles admitted after it.
TEST(PendingChunks, ABatchPutBackKeepsItsBundleFirst) {
  PendingChunks pending;
  // Three bundles of two touching chunks each, 200 bytes uncompressed per chunk, make the 6 chunks
  // and 1200 bytes expected after the restore.
  for (std::int64_t bundle = 1; bundle <= 3; ++bundle)
    for (std::int64_t i = 0; i < 2; ++i)
      EXPECT_TRUE(pending.insert({bundle * 10 + i, bundle, std::uint64_t(i) * 100, 100, 200, 0}));
  ASSERT_EQ(pending.take_ready(), (BundleKey{1, 0}));
  const auto batch = build_batch(pending, {1, 0}, BatchLimits{});
  ASSERT_EQ(batch.chunks.size(), 2u);
  EXPECT_FALSE(pending.has_chunks({1, 0}));

  std::vector<ManifestChunkEntry> entries;
  for (const auto& c : batch.chunks) entries.push_back(batch.entry_of(c));
  // Unlike `reschedule`, which queues a bundle at the back, this returns the chunks to the counts
  // and puts bundle 1 ahead of 2 and 3.
  pending.restore(entries);
  EXPECT_EQ(pending.chunk_count(), 6u);
  EXPECT_EQ(pending.uncompressed_bytes(), 1200u);
  EXPECT_EQ(pending.ready_count(), 3u);
  EXPECT_EQ(pending.take_ready(), (BundleKey{1, 0}));
  EXPECT_EQ(pending.take_ready(), (BundleKey{2, 0}));
  EXPECT_EQ(pending.take_ready(), (BundleKey{3, 0}));
  EXPECT_EQ(build_batch(pending, {1, 0}, BatchLimits{}).chunks.size(), 2u);  // nothing lost or doubled
}

}  // namespace

#include "patcher/patch/executor/chunking_version.hpp"

namespace {
// A set whose first number is not 0 is passed over, so the 9 in {1, 9} is not refused. Of {0, 3}
// and {0, 4} the earlier one wins, and an empty list gives 0. A version above 4 comes back as an
// error value.
TEST(DownloadChunkingVersion, TheFirstDefaultSetDecidesAndAbove4IsRefused) {
  using patcher::patch::ChunkingParameterSet;
  using patcher::patch::executor::download_chunking_version;
  EXPECT_EQ(download_chunking_version({}), 0);
  EXPECT_EQ(download_chunking_version({{1, 9}, {0, 3}, {0, 4}}), 3);
  EXPECT_EQ(download_chunking_version({{0, 4}}), 4);
  EXPECT_EQ(download_chunking_version({{0, 5}}).error().to_string(), "Invalid data: Invalid chunking version 5");
}
}  // namespace
