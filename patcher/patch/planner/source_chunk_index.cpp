#include "patcher/patch/planner/source_chunk_index.hpp"

#include <algorithm>

namespace patcher::patch::planner {

SourceChunkEntry* SourceChunkIndex::find(std::uint64_t chunk_id) {
  auto it = entries_.find(chunk_id);
  return it == entries_.end() ? nullptr : &it->second;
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
