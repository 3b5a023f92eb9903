#pragma once
// Install-relative path texts ("/" separators) of the scan's indexed records.
// The memo map belongs to the caller and is shared by the calls of one batch.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "patcher/patch/verifier/scan_records.hpp"

namespace patcher::patch::verifier {

using DirectoryPathMemo = std::unordered_map<std::int64_t, std::string>;

std::optional<std::string> scan_directory_path(std::int64_t directory_id, const std::vector<ScannedDirectory>& directories,
                                               const std::vector<std::string>& directory_strings,
                                               DirectoryPathMemo& memo);

std::optional<std::string> scan_file_path(std::int64_t parent_id, std::uint32_t name,
                                          const std::vector<ScannedDirectory>& directories,
                                          const std::vector<std::string>& file_strings,
                                          const std::vector<std::string>& directory_strings, DirectoryPathMemo& memo);

// A directory table whose entries name their parent by position (-1: none).
struct IndexedDirectory {
  std::string name;
  std::int32_t parent = -1;
};

// The entry's path with "." and ".." resolved lexically and empty parts
// dropped; a position beyond the table gives the empty text. The table must
// be a forest (the walk also stops after as many steps as the table has
// entries, so a cycle cannot loop for ever).
std::string normalised_manifest_directory_path(const std::vector<IndexedDirectory>& table, std::int64_t position);

}  // namespace patcher::patch::verifier
