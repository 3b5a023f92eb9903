#pragma once
// Helpers shared by the file-system scan, the unknown-path exclusion and the
// classification: compacting a string table when records are dropped, and
// two walks up a directory's ancestors over the scan's sorted directory list.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "patcher/patch/verifier/scan_records.hpp"

namespace patcher::patch::verifier {

using PathIdSet = std::unordered_set<std::int64_t>;

// Builds a new string table holding only the entries that are remapped, in
// remap order. Owns the old table; copying is deleted.
class ScanStringTable {
 public:
  explicit ScanStringTable(std::vector<std::string> old_table);
  ScanStringTable(const ScanStringTable&) = delete;
  ScanStringTable& operator=(const ScanStringTable&) = delete;

  // The new 1-based index for an old one (0 stays 0). The first remap of an
  // entry moves its text; every further remap appends a copy, so each caller
  // gets an index of its own. An index beyond the old table aborts.
  std::uint32_t remap(std::uint32_t old_index);
  std::vector<std::string> into_strings() &&;

 private:
  std::vector<std::string> old_;
  std::vector<std::string> new_;
  std::vector<std::uint32_t> remapped_;
};

// The directory of `directories` (sorted by unsigned path id) with that id.
const ScannedDirectory* find_directory(const std::vector<ScannedDirectory>& directories, std::int64_t id);

// From `directory_id` upwards: marks each id visited (stopping at one already
// visited), removes it from `directory_ids`, and goes on with its parent.
void release_directory_chain(std::int64_t directory_id, const std::vector<ScannedDirectory>& directories,
                             PathIdSet& visited, PathIdSet& directory_ids);

// Puts `path_id` and every ancestor (from `parent_id`) into `excluded`,
// removing the ancestors from `directory_ids`.
void mark_excluded_chain(std::int64_t path_id, std::int64_t parent_id, const std::vector<ScannedDirectory>& directories,
                         PathIdSet& excluded, PathIdSet& directory_ids);

}  // namespace patcher::patch::verifier
