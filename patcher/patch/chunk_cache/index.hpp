#pragma once
// ChunkCacheIndex: where each chunk lies in the cache file, which chunks are
// being written, which are pinned, and the free gaps. Plain data, no lock:
// PatchChunkCache keeps it behind its mutex.

#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace patcher::patch::chunk_cache {

struct ChunkCacheEntry {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t uncompressed_size = 0;
  bool operator==(const ChunkCacheEntry&) const = default;
};

struct ChunkReservation {
  std::int64_t chunk_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t uncompressed_size = 0;
};

struct FreeRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const FreeRange&) const = default;
};

// Chunk ids come from content, so the maps hash them with a per-index key.
class KeyedIdHash {
 public:
  KeyedIdHash() : key_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}
  std::size_t operator()(std::int64_t id) const;

 private:
  std::uint64_t key_;
};

class ChunkCacheIndex {
 public:
  // Space for a chunk, or nothing when the chunk is stored or being stored.
  // Takes the first free range that is long enough, else the end.
  std::optional<ChunkReservation> reserve(std::int64_t chunk_id, std::uint64_t size, std::uint32_t uncompressed_size);
  // The reserved bytes are in the file: the chunk becomes an entry.
  void complete(const ChunkReservation& reservation);
  // The write failed: the chunk is absent again and its range free.
  void abandon(const ChunkReservation& reservation);
  // Appends a range to the free list, then sorts and merges the list.
  void return_range(std::uint64_t offset, std::uint64_t length);

  void pin(std::int64_t chunk_id);
  void unpin(std::int64_t chunk_id);
  // Removes an unpinned entry and frees its range.
  void evict(std::int64_t chunk_id);

  std::optional<ChunkCacheEntry> find(std::int64_t chunk_id) const;
  bool contains(std::int64_t chunk_id) const { return entries_.contains(chunk_id); }
  bool in_flight(std::int64_t chunk_id) const { return in_flight_.contains(chunk_id); }
  std::uint32_t pin_count(std::int64_t chunk_id) const;
  const std::vector<FreeRange>& free_ranges() const { return free_ranges_; }
  std::uint64_t end_offset() const { return end_offset_; }
  // Sum of the stored entries' sizes.
  std::uint64_t stored_bytes() const;

 private:
  std::unordered_map<std::int64_t, ChunkCacheEntry, KeyedIdHash> entries_;
  std::unordered_set<std::int64_t, KeyedIdHash> in_flight_;
  std::unordered_map<std::int64_t, std::uint32_t, KeyedIdHash> pins_;
  std::vector<FreeRange> free_ranges_;
  std::uint64_t end_offset_ = 0;
};

}  // namespace patcher::patch::chunk_cache
