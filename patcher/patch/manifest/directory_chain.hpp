#pragma once
// Three helpers over directory parent chains, used when the patch database is
// rebuilt: which candidate directories no entry's chain reaches.
//
// Plain values; the caller owns every list and set passed in.

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace patcher::patch::manifest_directories {

struct DirectorySetEntry {
  std::int64_t directory_id = 0;
};

struct DirectorySet {
  std::vector<DirectorySetEntry> entries;
  std::vector<std::int64_t> candidates;  // sorted by unsigned id once sort_directory_candidates ran
  std::uint64_t extra_count = 0;
  std::uint64_t carried = 0;
};

// One row of a parent table, which is sorted ascending by unsigned id.
struct DirectoryParent {
  std::int64_t id = 0;
  std::int64_t parent_id = 0;  // 0: no parent
};

struct DirectoryCounts {
  std::uint64_t carried = 0;
  std::uint64_t entries = 0;
  std::uint64_t unreferenced = 0;
  bool operator==(const DirectoryCounts&) const = default;
};

// Replaces the set's candidates by `ids` sorted as unsigned 64-bit numbers.
void sort_directory_candidates(DirectorySet& set, std::vector<std::int64_t> ids);

// Removes `id` and each of its ancestors (through `parents`) from `ids`.
void remove_directory_chain(std::int64_t id, const std::vector<DirectoryParent>& parents,
                            std::unordered_set<std::int64_t>& ids);

// {carried, entries, extra count + candidates that no entry's chain reaches}.
DirectoryCounts count_unreferenced_directories(const DirectorySet& set, const std::vector<DirectoryParent>& parents);

}  // namespace patcher::patch::manifest_directories
