/*
 * Compacts string tables and climbs directory ancestors for code that drops scan records. A table
 * is handed to the constructor, the indices still in use go through remap, and into_strings yields
 * the new table at the end. The chain walks find a parent by binary search, so their directory
 * list must be sorted by unsigned path id.
 */
#include "patcher/patch/verifier/scan_string_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace patcher::patch::verifier {

ScanStringTable::ScanStringTable(std::vector<std::string> old_table)
    : old_(std::move(old_table)), remapped_(old_.size(), 0) {
  new_.reserve(old_.size());
}

std::uint32_t ScanStringTable::remap(std::uint32_t old_index) {
  if (old_index == 0) return 0;
  if (old_index > old_.size()) {
    std::fprintf(stderr, "string index out of bounds for remap\n");
    std::abort();
  }
  const std::size_t at = old_index - 1;
  // New indices start at 1, so 0 can stand for an entry not moved yet.
  if (remapped_[at] == 0) {
    new_.push_back(std::move(old_[at]));
    remapped_[at] = static_cast<std::uint32_t>(new_.size());
  } else {
    // The old text has been moved away, so the copy comes from the new table: on a fresh table,
    // remap(3) called twice gives 1 and then 2, both with the same text.
    new_.push_back(new_[remapped_[at] - 1]);
  }
  return static_cast<std::uint32_t>(new_.size());
}

std::vector<std::string> ScanStringTable::into_strings() && {
  old_.clear();
  remapped_.clear();
  return std::move(new_);
}

const ScannedDirectory* find_directory(const std::vector<ScannedDirectory>& directories, std::int64_t id) {
  auto it = std::lower_bound(directories.begin(), directories.end(), id,
                             [](const ScannedDirectory& d, std::int64_t v) { return path_id_less(d.path_id, v); });
  if (it == directories.end() || it->path_id != id) return nullptr;
  return &*it;
}

void release_directory_chain(std::int64_t directory_id, const std::vector<ScannedDirectory>& directories,
                             PathIdSet& visited, PathIdSet& directory_ids) {
  std::int64_t id = directory_id;
  while (true) {
    // An id already visited had its ancestors handled by the earlier walk, so siblings do not
    // climb the shared part again.
    if (!visited.insert(id).second) return;
    directory_ids.erase(id);
    const ScannedDirectory* d = find_directory(directories, id);
    if (d == nullptr || d->parent_id == 0) return;
    id = d->parent_id;
  }
}

void mark_excluded_chain(std::int64_t path_id, std::int64_t parent_id, const std::vector<ScannedDirectory>& directories,
                         PathIdSet& excluded, PathIdSet& directory_ids) {
  excluded.insert(path_id);
  std::int64_t id = parent_id;
  while (id != 0) {
    directory_ids.erase(id);
    excluded.insert(id);
    const ScannedDirectory* d = find_directory(directories, id);
    if (d == nullptr) return;
    id = d->parent_id;
  }
}

}  // namespace patcher::patch::verifier
