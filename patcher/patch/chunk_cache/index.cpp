/*
 * Keeps account of the cache file's byte ranges. reserve takes a range and marks its id in flight;
 * then complete, given the same reservation, turns it into an entry, or abandon gives the range
 * back. evict frees a stored chunk's range, and freed ranges are merged for later reservations.
 * The end offset never shrinks, so space below it is reused through the free list alone. Pins are
 * counted apart from entries and only hold off evict.
 */
#include "patcher/patch/chunk_cache/index.hpp"
#include "runtime/saturating.hpp"

#include <algorithm>
#include <limits>

namespace patcher::patch::chunk_cache {
namespace {

using runtime::saturating_add;

}  // namespace

std::size_t KeyedIdHash::operator()(std::int64_t id) const {
  // splitmix64 finaliser over the keyed id.
  std::uint64_t x = static_cast<std::uint64_t>(id) ^ key_;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

std::optional<ChunkReservation> ChunkCacheIndex::reserve(std::int64_t chunk_id, std::uint64_t size,
                                                         std::uint32_t uncompressed_size) {
  if (entries_.contains(chunk_id) || in_flight_.contains(chunk_id)) return std::nullopt;
  std::uint64_t offset = end_offset_;
  // First fit in list order, which the swap below can leave unsorted. With {0, 100} free, a size
  // of 30 gets offset 0 and leaves {30, 70}.
  auto fit =
      std::find_if(free_ranges_.begin(), free_ranges_.end(), [&](const FreeRange& r) { return r.length >= size; });
  if (fit != free_ranges_.end()) {
    const FreeRange taken = *fit;
    offset = taken.offset;
    *fit = free_ranges_.back();
    free_ranges_.pop_back();
    if (taken.length > size) free_ranges_.push_back({taken.offset + size, taken.length - size});
  } else {
    end_offset_ = saturating_add(end_offset_, size);
  }
  in_flight_.insert(chunk_id);
  return ChunkReservation{chunk_id, offset, size, uncompressed_size};
}

void ChunkCacheIndex::complete(const ChunkReservation& r) {
  in_flight_.erase(r.chunk_id);
  // reserve refuses stored ids, so no older entry, whose range would then be lost, is replaced
  // here.
  entries_.insert_or_assign(r.chunk_id, ChunkCacheEntry{r.offset, r.size, r.uncompressed_size});
}

void ChunkCacheIndex::abandon(const ChunkReservation& r) {
  in_flight_.erase(r.chunk_id);
  return_range(r.offset, r.size);
}

void ChunkCacheIndex::return_range(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  free_ranges_.push_back({offset, length});
  // Ranges with one offset are folded together below, so their order does
  // not matter: a plain sort gives what a stable one would.
  std::sort(free_ranges_.begin(), free_ranges_.end(),
            [](const FreeRange& a, const FreeRange& b) { return a.offset < b.offset; });
  std::vector<FreeRange> merged;
  merged.reserve(free_ranges_.size());
  // After the sort a range need only be compared with the last merged one: {0, 10}, {10, 5}, {20,
  // 5} become {0, 15}, {20, 5}. Taking the larger end keeps a range that lies inside the last one
  // from shortening it.
  for (const auto& r : free_ranges_) {
    if (!merged.empty()) {
      auto& last = merged.back();
      const auto last_end = saturating_add(last.offset, last.length);
      if (r.offset <= last_end) {
        last.length = std::max(last_end, saturating_add(r.offset, r.length)) - last.offset;
        continue;
      }
    }
    merged.push_back(r);
  }
  free_ranges_ = std::move(merged);
}

// The chunk need not be stored yet. At its maximum the count stays put instead of wrapping to 0.
void ChunkCacheIndex::pin(std::int64_t chunk_id) {
  auto& count = pins_[chunk_id];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

void ChunkCacheIndex::unpin(std::int64_t chunk_id) {
  auto it = pins_.find(chunk_id);
  if (it == pins_.end()) return;
  if (it->second >= 2) {
    --it->second;
  } else {
    // evict tests only whether a count exists, so a count of 0 left here would block eviction.
    pins_.erase(it);
  }
}

void ChunkCacheIndex::evict(std::int64_t chunk_id) {
  if (pins_.contains(chunk_id)) return;
  auto it = entries_.find(chunk_id);
  if (it == entries_.end()) return;
  const auto entry = it->second;
  entries_.erase(it);
  return_range(entry.offset, entry.size);
}

std::optional<ChunkCacheEntry> ChunkCacheIndex::find(std::int64_t chunk_id) const {
  auto it = entries_.find(chunk_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t ChunkCacheIndex::pin_count(std::int64_t chunk_id) const {
  auto it = pins_.find(chunk_id);
  return it == pins_.end() ? 0 : it->second;
}

std::uint64_t ChunkCacheIndex::stored_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : entries_) total += entry.size;
  return total;
}

}  // namespace patcher::patch::chunk_cache
