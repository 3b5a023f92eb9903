#include "patcher/patch/planner/source_chunk_index.hpp"

#include <algorithm>
#include <bit>

#include "patcher/patch/manifest/huge_pages.hpp"

namespace patcher::patch::planner {

std::size_t SourceChunkIndex::slot_index(std::uint64_t chunk_id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash_(chunk_id) & mask;
  while (slots_[at].entry != 0 && slots_[at].chunk_id != chunk_id) at = (at + 1) & mask;
  return at;
}

void SourceChunkIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_ = {};
  slots_.reserve(capacity);
  advise_huge_pages(slots_.data(), capacity * sizeof(Slot));
  slots_.assign(capacity, Slot{});
  for (const Slot& slot : old) {
    if (slot.entry != 0) slots_[slot_index(slot.chunk_id)] = slot;
  }
}

void SourceChunkIndex::reserve(std::size_t count) {
  if (count > entries_.capacity()) {
    entries_.reserve(count);
    advise_huge_pages(entries_.data(), count * sizeof(SourceChunkEntry));
  }
  if (count * 2 > slots_.size()) grow(std::bit_ceil(count * 2));
}

void SourceChunkIndex::insert(std::uint64_t chunk_id) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow(slots_.empty() ? 16 : slots_.size() * 2);
  Slot& slot = slots_[slot_index(chunk_id)];
  if (slot.entry != 0) return;
  entries_.emplace_back();
  slot = Slot{chunk_id, entries_.size()};
}

SourceChunkEntry* SourceChunkIndex::find(std::uint64_t chunk_id) {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_index(chunk_id)];
  return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1];
}

void SourceChunkIndex::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  entries_.clear();
}

void SourceChunkIndex::shrink() {
  if (!entries_.empty()) return;
  slots_ = {};
  entries_ = {};
}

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
