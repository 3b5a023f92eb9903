// The planner's fixed rules as tables: how target-chunk work is cut into
// batches, and which local copy of a chunk a slice reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/planner/source_chunk_index.hpp"
#include "patcher/patch/planner/steps.hpp"

namespace patcher::patch::planner {
namespace {

using Batches = std::vector<std::pair<std::size_t, std::size_t>>;

Batches cut(const std::vector<std::uint64_t>& chunk_counts) {
  Batches out;
  for (std::size_t start = 0; start < chunk_counts.size();) {
    const std::size_t end =
        next_batch_end(start, chunk_counts.size(), [&](std::size_t i) { return chunk_counts.at(i); });
    EXPECT_GT(end, start);
    if (end <= start) break;
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

TEST(PlannerTables, TargetChunkBatches) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> counts;
    Batches batches;
  } cases[] = {
      {"300 targets of 10 chunks: 256 then 44", std::vector<std::uint64_t>(300, 10), {{0, 256}, {256, 300}}},
      {"5000, 5000, 10: the second would pass the budget", {5000, 5000, 10}, {{0, 1}, {1, 3}}},
      {"one target above the budget is a batch of its own", {10, 9000, 10}, {{0, 1}, {1, 2}, {2, 3}}},
      {"reaching the budget exactly ends the batch after it", {4096, 4096, 1}, {{0, 2}, {2, 3}}},
      {"targets without chunks (or out of range) count 0", std::vector<std::uint64_t>(257, 0), {{0, 256}, {256, 257}}},
      {"a saturated total still ends the batch", {~std::uint64_t{0}, ~std::uint64_t{0}}, {{0, 1}, {1, 2}}},
      {"a single small target", {1}, {{0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.counts), c.batches) << c.name;
  EXPECT_EQ(kBatchMaxTargets, 256u);
  EXPECT_EQ(kBatchChunkBudget, 8192u);
}

// The place a chunk entry reads is always the least (path id, offset) still
// present; removing it moves the next least up.
TEST(PlannerTables, LocalCopyTieBreak) {
  using P = ChunkPlace;
  const struct {
    const char* name;
    std::vector<P> added;
    std::vector<P> removed;
    std::optional<P> first;
    std::vector<P> rest;
  } cases[] = {
      {"least path id wins over a lower offset", {{9, 0}, {3, 500}}, {}, P{3, 500}, {{9, 0}}},
      {"same path: least offset", {{3, 900}, {3, 100}, {3, 500}}, {}, P{3, 100}, {{3, 500}, {3, 900}}},
      {"arrival order does not matter", {{5, 1}, {2, 7}, {4, 0}, {2, 3}}, {}, P{2, 3}, {{2, 7}, {4, 0}, {5, 1}}},
      {"removing the first moves the next least up", {{1, 0}, {2, 0}, {1, 8}}, {{1, 0}}, P{1, 8}, {{2, 0}}},
      {"removing from the rest keeps the first", {{1, 0}, {2, 0}, {3, 0}}, {{2, 0}}, P{1, 0}, {{3, 0}}},
      {"removing every place leaves none", {{1, 0}, {2, 0}}, {{2, 0}, {1, 0}}, std::nullopt, {}},
      {"removing an unknown place changes nothing", {{1, 0}}, {{1, 1}, {7, 0}}, P{1, 0}, {}},
      {"path ids compare unsigned", {{0x8000000000000000u, 0}, {1, 0}}, {}, P{1, 0}, {{0x8000000000000000u, 0}}},
  };
  for (const auto& c : cases) {
    HashKeySource keys(std::uint64_t{7});
    SourceChunkIndex index(keys);
    constexpr std::uint64_t kChunk = 42;
    index.insert(kChunk);
    for (const auto& p : c.added) SourceChunkIndex::add_occurrence(*index.find(kChunk), p);
    for (const auto& p : c.removed) index.remove_occurrence(kChunk, p);
    index.remove_occurrence(kChunk + 1, {1, 0});  // an unknown chunk: nothing happens
    const auto& occ = index.find(kChunk)->occurrences;
    EXPECT_EQ(occ.first, c.first) << c.name;
    EXPECT_EQ(occ.rest, c.rest) << c.name;
    EXPECT_EQ(index.find(kChunk + 1), nullptr) << c.name;
  }
}

// The chunk sizes the target-chunk search reads: the batch lookup agrees
// with the single one for present, absent, repeated and extreme ids.
TEST(PlannerTables, ChunkSizeLookups) {
  // Sorted as unsigned ids; 5 is listed twice (the first entry counts).
  const std::vector<ManifestChunkIndexEntry> entries = {
      {0, 1, 0, 10, 100, 0}, {5, 1, 10, 11, 110, 0}, {5, 2, 0, 12, 120, 0}, {9, 1, 21, 13, 130, 0},
      {-1, 1, 34, 14, 0, 0},
  };
  const ManifestChunkIndex index(entries);
  const struct {
    std::int64_t id;
    std::uint32_t entry;  // index plus one; 0: absent
    std::int32_t size;
  } cases[] = {{0, 1, 100}, {5, 2, 110}, {9, 4, 130}, {-1, 5, 0}, {1, 0, 0}, {-2, 0, 0}, {6, 0, 0}};
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  std::vector<ManifestChunkIndex::Found> found(ids.size());
  index.find_sizes(ids, found);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(found[i].entry, cases[i].entry);
    EXPECT_EQ(found[i].uncompressed_size, cases[i].size);
    const ManifestChunkIndexEntry* single = index.find(cases[i].id);
    EXPECT_EQ(single, cases[i].entry == 0 ? nullptr : &index.entries()[cases[i].entry - 1]);
  }
}

// A long list against a large index is looked up region by region of the
// table: the answers are those of the single lookup, in the ids' own order,
// for present, absent and repeated ids and for a chunk listed twice.
TEST(PlannerTables, ChunkSizeLookupsOfALongList) {
  std::mt19937_64 rng(15);
  std::vector<ManifestChunkIndexEntry> entries;
  // Enough for a table of kPartitionedMinSlots, and ids for one in eight.
  constexpr std::size_t kEntries = ManifestChunkIndex::kPartitionedMinSlots / 2;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const auto id = static_cast<std::int64_t>(rng() | 1);  // even ids stay absent
    entries.push_back({id, 1, i, 1, static_cast<std::int32_t>(i % 1000), 0});
  }
  entries.push_back(entries[7]);
  entries.back().uncompressed_size = -1;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint64_t>(a.chunk_id) < static_cast<std::uint64_t>(b.chunk_id);
  });
  const ManifestChunkIndex index(entries);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; ids.size() < ManifestChunkIndex::kPartitionedMinSlots / 8; ++i) {
    ids.push_back(entries[rng() % entries.size()].chunk_id);
    if (i % 5 == 0) ids.push_back(static_cast<std::int64_t>(rng() & ~std::uint64_t{1}));
    if (i % 7 == 0) ids.push_back(ids[rng() % ids.size()]);
  }
  ids.push_back(entries[7].chunk_id);
  std::vector<ManifestChunkIndex::Found> found(ids.size());
  index.find_sizes(ids, found);
  std::size_t absent = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const ManifestChunkIndexEntry* single = index.find(ids[i]);
    ASSERT_EQ(found[i].entry == 0, single == nullptr) << i;
    if (single == nullptr) {
      ++absent;
      continue;
    }
    ASSERT_EQ(&index.entries()[found[i].entry - 1], single) << i;
    ASSERT_EQ(found[i].uncompressed_size, single->uncompressed_size) << i;
  }
  EXPECT_GT(absent, 0u);
  EXPECT_NE(index.find(entries[7].chunk_id)->uncompressed_size, -1);
}

}  // namespace
}  // namespace patcher::patch::planner
