/*
 * Exercises the chunk cache index alone, with no file or storage behind it. A reservation takes a
 * range from the free list or from the end of the space, and is then either completed into an
 * entry or abandoned, while eviction gives an entry's range back. The tests compare the free list,
 * the end offset and the per-chunk state after such steps.
 */
#include "patcher/patch/chunk_cache/index.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace patcher::patch::chunk_cache {
namespace {

using Ranges = std::vector<FreeRange>;

TEST(ChunkCacheIndex, ReturnedRangesAreSortedAndMerged) {
  struct Case {
    const char* name;
    Ranges returned;
    Ranges expected;
  };
  // In the last case the lower range ends at UINT64_MAX - 10, where the upper one starts, and the
  // merged range ends exactly at UINT64_MAX, so no end wraps round.
  const std::vector<Case> cases = {
      {"adjacent", {{0, 100}, {100, 50}}, {{0, 150}}},
      {"adjacent, returned out of order", {{100, 50}, {0, 100}}, {{0, 150}}},
      {"gap kept", {{20, 10}, {0, 10}}, {{0, 10}, {20, 10}}},
      {"overlap", {{0, 10}, {5, 20}}, {{0, 25}}},
      {"contained", {{0, 30}, {10, 5}}, {{0, 30}}},
      {"gap filled", {{0, 10}, {20, 10}, {10, 10}}, {{0, 30}}},
      {"empty range ignored", {{5, 0}}, {}},
      {"near the top of the offsets", {{UINT64_MAX - 10, 10}, {UINT64_MAX - 20, 10}}, {{UINT64_MAX - 20, 20}}},
  };
  for (const auto& c : cases) {
    ChunkCacheIndex index;
    for (const auto& r : c.returned) index.return_range(r.offset, r.length);
    EXPECT_EQ(index.free_ranges(), c.expected) << c.name;
  }
}

TEST(ChunkCacheIndex, ReservationTakesTheFirstFitAndAppendsTheRest) {
  ChunkCacheIndex index;
  index.return_range(0, 100);
  index.return_range(200, 10);
  ASSERT_EQ(index.free_ranges(), (Ranges{{0, 100}, {200, 10}}));

  // First fit at 0: the last range moves into its slot, the rest goes last.
  auto a = index.reserve(1, 5, 5);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(index.free_ranges(), (Ranges{{200, 10}, {5, 95}}));

  // An exact fit leaves nothing behind.
  auto b = index.reserve(2, 10, 10);
  ASSERT_TRUE(b.has_value());
  // Both free ranges could hold 10 bytes. List order decides, not the offset, so 200 wins over 5.
  EXPECT_EQ(b->offset, 200u);
  EXPECT_EQ(index.free_ranges(), (Ranges{{5, 95}}));

  // Nothing fits: the end moves on.
  EXPECT_EQ(index.end_offset(), 0u);
  auto c = index.reserve(3, 96, 96);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->offset, 0u);
  EXPECT_EQ(index.end_offset(), 96u);
}

TEST(ChunkCacheIndex, AChunkStoredOrBeingStoredIsNotReservedAgain) {
  ChunkCacheIndex index;
  auto r = index.reserve(7, 10, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(index.in_flight(7));
  EXPECT_FALSE(index.contains(7));
  EXPECT_FALSE(index.reserve(7, 10, 10).has_value());

  index.complete(*r);
  EXPECT_FALSE(index.in_flight(7));
  EXPECT_EQ(index.find(7), (ChunkCacheEntry{0, 10, 10}));
  EXPECT_FALSE(index.reserve(7, 10, 10).has_value());
  // The two refused reservations took no space: the end is 10, not 30.
  EXPECT_EQ(index.end_offset(), 10u);
}

TEST(ChunkCacheIndex, AnAbandonedReservationFreesItsRange) {
  ChunkCacheIndex index;
  auto r = index.reserve(7, 10, 10);
  index.abandon(*r);
  EXPECT_FALSE(index.in_flight(7));
  EXPECT_FALSE(index.contains(7));
  EXPECT_EQ(index.free_ranges(), (Ranges{{0, 10}}));
  auto again = index.reserve(7, 10, 10);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->offset, 0u);
  EXPECT_TRUE(index.free_ranges().empty());
}

TEST(ChunkCacheIndex, PinsAreCountedAndMayPrecedeTheEntry) {
  ChunkCacheIndex index;
  index.pin(3);
  index.pin(3);
  EXPECT_EQ(index.pin_count(3), 2u);
  // Both pins were taken before this entry existed and still protect it. Eviction is refused at
  // counts 2 and 1 and works at 0.
  index.complete(*index.reserve(3, 4, 4));
  index.evict(3);
  index.unpin(3);
  index.evict(3);
  EXPECT_TRUE(index.contains(3));
  index.unpin(3);
  EXPECT_EQ(index.pin_count(3), 0u);
  index.evict(3);
  EXPECT_FALSE(index.contains(3));
  EXPECT_EQ(index.free_ranges(), (Ranges{{0, 4}}));
}

}  // namespace
}  // namespace patcher::patch::chunk_cache
