/*
 * Counts the candidate directories that no entry reaches through its parent links. The count
 * starts from the full candidate set, and each entry's chain is walked upwards, erasing the ids it
 * meets. Parent rows are found by binary search, so the parent table must already be sorted by
 * unsigned id.
 */
#include "patcher/patch/manifest/directory_chain.hpp"

#include <algorithm>

namespace patcher::patch::manifest_directories {
namespace {
// Ids compare as unsigned, so -1 sorts after every other id.
bool unsigned_less(std::int64_t a, std::int64_t b) { return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b); }
}  // namespace

void sort_directory_candidates(DirectorySet& set, std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end(), unsigned_less);
  set.candidates = std::move(ids);
}

void remove_directory_chain(std::int64_t id, const std::vector<DirectoryParent>& parents,
                            std::unordered_set<std::int64_t>& ids) {
  // Bounded by the table's size, so a cycle of parent links cannot loop.
  for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
    ids.erase(id);
    auto it = std::lower_bound(parents.begin(), parents.end(), id,
                               [](const DirectoryParent& p, std::int64_t v) { return unsigned_less(p.id, v); });
    // The erase comes before this lookup, so an id without a row is still removed before the walk
    // ends.
    if (it == parents.end() || it->id != id || it->parent_id == 0) return;
    id = it->parent_id;
  }
}

DirectoryCounts count_unreferenced_directories(const DirectorySet& set, const std::vector<DirectoryParent>& parents) {
  if (set.candidates.empty() || set.entries.empty() || parents.empty())
    return {set.carried, set.entries.size(), set.extra_count + set.candidates.size()};
  std::unordered_set<std::int64_t> ids(set.candidates.begin(), set.candidates.end());
  for (const DirectorySetEntry& e : set.entries) remove_directory_chain(e.directory_id, parents, ids);
  return {set.carried, set.entries.size(), set.extra_count + ids.size()};
}

}  // namespace patcher::patch::manifest_directories
