#pragma once
// SourceChunkIndex: for every chunk some target still needs, the places
// (path id, offset) where it lies in a local file as the disk will be when
// the next file plan runs, and whether it was seen locally at all. The least
// place is kept apart: a chunk entry always reads from it.
//
// Owned by one generation; single-threaded.

#include <cstdint>
#include <optional>
#include <vector>

#include "patcher/patch/planner/keyed_hash.hpp"

namespace patcher::patch::planner {

struct ChunkPlace {
  std::uint64_t path_id = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const ChunkPlace&) const = default;
};

struct ChunkOccurrences {
  std::optional<ChunkPlace> first;
  std::vector<ChunkPlace> rest;  // ascending, no repeats
};

struct SourceChunkEntry {
  ChunkOccurrences occurrences;
  bool seen_locally = false;
  bool download_planned = false;  // an earlier chunk entry downloads it
};

class SourceChunkIndex {
 public:
  explicit SourceChunkIndex(HashKeySource& keys) : hash_(keys.next()) {}
  SourceChunkIndex(const SourceChunkIndex&) = delete;
  SourceChunkIndex& operator=(const SourceChunkIndex&) = delete;

  // Adds the chunk with no places unless present. May move the entries:
  // pointers from find do not survive an insert.
  void insert(std::uint64_t chunk_id);
  // Room for `count` chunks without moving the entries.
  void reserve(std::size_t count);
  // Starts reading the tag of the chunk's slot into the cache.
  void prefetch(std::uint64_t chunk_id) const {
    if (!tags_.empty()) __builtin_prefetch(&tags_[hash_(chunk_id) & (tags_.size() - 1)]);
  }
  // The same and the slot too, for a chunk that is likely present.
  void prefetch_present(std::uint64_t chunk_id) const {
    if (tags_.empty()) return;
    const std::size_t at = hash_(chunk_id) & (tags_.size() - 1);
    __builtin_prefetch(&tags_[at]);
    __builtin_prefetch(&slots_[at]);
  }
  SourceChunkEntry* find(std::uint64_t chunk_id);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear();
  // Gives back the memory of an empty index.
  void shrink();

  static void add_occurrence(SourceChunkEntry& entry, ChunkPlace place);
  // Nothing happens for an unknown chunk or place.
  void remove_occurrence(std::uint64_t chunk_id, ChunkPlace place);

 private:
  // Open addressing with linear probing; at most half full. `entry` is the
  // index into entries_ plus one, 0 for a free slot. Nothing iterates the
  // slots, so their order (which follows the hash keys) reaches no result.
  // tags_[i] holds 8 bits of the hash of slot i's chunk (never 0) or 0 for a
  // free slot: a lookup walks the small tag array and reads a slot only on
  // a tag match, so most misses (the common answer) never touch the slots.
  struct Slot {
    std::uint64_t chunk_id = 0;
    std::uint64_t entry = 0;
  };
  static std::uint8_t tag_of(std::size_t hash) { return static_cast<std::uint8_t>((hash >> 56) | 1u); }
  std::size_t slot_index(std::uint64_t chunk_id) const;
  void grow(std::size_t capacity);

  KeyedIdHash hash_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> tags_;
  std::vector<SourceChunkEntry> entries_;
};

}  // namespace patcher::patch::planner
