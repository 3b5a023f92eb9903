/*
 * Maps chunk ids to entries through an open-addressing hash table with linear probing. Slots and
 * one-byte tags lie side by side, tag 0 marking a free slot, and each used slot holds the position
 * plus one of its entry in a separate dense array. Ids are not erased one by one, so a probe can
 * stop at the first free slot.
 */
#include "patcher/patch/planner/source_chunk_index.hpp"

#include <algorithm>
#include <bit>

#include "patcher/patch/manifest/huge_pages.hpp"

namespace patcher::patch::planner {

// Returns the slot holding the id, or the free slot where it belongs. The mask needs a
// power-of-two size, and the loop ends only because the table is kept at most half full.
std::size_t SourceChunkIndex::slot_index(std::uint64_t chunk_id) const {
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = hash_(chunk_id);
  const std::uint8_t tag = tag_of(hash);
  std::size_t at = hash & mask;
  for (;; at = (at + 1) & mask) {
    const std::uint8_t t = tags_[at];
    if (t == 0 || (t == tag && slots_[at].chunk_id == chunk_id)) return at;
  }
}

void SourceChunkIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_ = {};
  slots_.reserve(capacity);
  // The advice is given between reserving and filling, before the new memory is first written.
  advise_huge_pages(slots_.data(), capacity * sizeof(Slot));
  slots_.assign(capacity, Slot{});
  tags_.assign(capacity, 0);
  // Entries stay where they are; only slots are placed anew, because their positions depend on the
  // mask.
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    const std::size_t at = slot_index(slot.chunk_id);
    slots_[at] = slot;
    tags_[at] = tag_of(hash_(slot.chunk_id));
  }
}

void SourceChunkIndex::reserve(std::size_t count) {
  if (count > entries_.capacity()) {
    entries_.reserve(count);
    advise_huge_pages(entries_.data(), count * sizeof(SourceChunkEntry));
  }
  // Room for 1000 ids asks for 2000 slots and gets 2048.
  if (count * 2 > slots_.size()) grow(std::bit_ceil(count * 2));
}

void SourceChunkIndex::insert(std::uint64_t chunk_id) {
  // Sixteen slots take eight ids; the ninth doubles the table. Growth has to come before the
  // lookup, since it moves slots.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow(slots_.empty() ? 16 : slots_.size() * 2);
  const std::size_t at = slot_index(chunk_id);
  if (tags_[at] != 0) return;
  entries_.emplace_back();
  slots_[at] = Slot{chunk_id, entries_.size()};
  tags_[at] = tag_of(hash_(chunk_id));
}

// The pointer is good only until an insert or reserve moves the entries.
SourceChunkEntry* SourceChunkIndex::find(std::uint64_t chunk_id) {
  if (slots_.empty()) return nullptr;
  const std::size_t at = slot_index(chunk_id);
  return tags_[at] == 0 ? nullptr : &entries_[slots_[at].entry - 1];
}

void SourceChunkIndex::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  std::fill(tags_.begin(), tags_.end(), 0);
  entries_.clear();
}

void SourceChunkIndex::shrink() {
  if (!entries_.empty()) return;
  slots_ = {};
  tags_ = {};
  entries_ = {};
}

// Keeps the smallest place in first and the others ascending without duplicates in rest. Places 5,
// 9, 3 end as first 3, rest 5 and 9.
void SourceChunkIndex::add_occurrence(SourceChunkEntry& entry, ChunkPlace place) {
  ChunkOccurrences& occ = entry.occurrences;
  if (!occ.first) {
    occ.first = place;
    return;
  }
  if (place == *occ.first) return;
  if (place < *occ.first) std::swap(place, *occ.first);
  if (occ.rest.empty() || occ.rest.back() < place) {
    occ.rest.push_back(place);
    return;
  }
  auto it = std::lower_bound(occ.rest.begin(), occ.rest.end(), place);
  if (it != occ.rest.end() && *it == place) return;
  occ.rest.insert(it, place);
}

// Removing the first place promotes the next smallest. The entry itself stays, even with no places
// left; an unknown id or place changes nothing.
void SourceChunkIndex::remove_occurrence(std::uint64_t chunk_id, ChunkPlace place) {
  SourceChunkEntry* entry = find(chunk_id);
  if (entry == nullptr || !entry->occurrences.first) return;
  ChunkOccurrences& occ = entry->occurrences;
  if (*occ.first == place) {
    if (occ.rest.empty()) {
      occ.first.reset();
    } else {
      occ.first = occ.rest.front();
      occ.rest.erase(occ.rest.begin());
    }
    return;
  }
  auto it = std::lower_bound(occ.rest.begin(), occ.rest.end(), place);
  if (it != occ.rest.end() && *it == place) occ.rest.erase(it);
}

}  // namespace patcher::patch::planner
