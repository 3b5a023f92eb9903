#pragma once
// The on-disk half of a verification: compact records of the files and
// directories found under the install root. Names and link targets live in
// the string tables `file_strings` / `directory_strings`; a record refers to
// an entry by a 1-based index, 0 meaning none. Plain values.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch/manifest/path_id.hpp"
#include "patcher/patch/manifest/path_id_sort.hpp"

namespace patcher::patch::verifier {

// Path ids are kept in their stored, signed form here.
using ::patcher::patch::stable_sort_by_path_id;
using ::patcher::patch::stored_path_id;

// Path ids compare as unsigned numbers in every sorted list of the verifier.
inline bool path_id_less(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b);
}

// Sorts records with a `path_id` ascending by it as unsigned numbers,
// stably (stable_sort_by_path_id); a list already in that order (a second
// sort of the same rows) is left as it is without the sort's moves.
template <class Records>
void sort_by_path_id(Records& records) {
  auto by_id = [](const auto& a, const auto& b) { return path_id_less(a.path_id, b.path_id); };
  if (!std::is_sorted(records.begin(), records.end(), by_id)) stable_sort_by_path_id(records);
}

// Permission bits shared with the database rows.
inline constexpr std::uint32_t kPermissionExecutable = 1;
inline constexpr std::uint32_t kPermissionReadOnly = 2;

struct ScannedFile {
  std::int64_t path_id = 0;
  std::int64_t parent_id = 0;   // path id of the parent path; 0 in the install root
  std::uint64_t size = 0;
  std::int64_t timestamp = 0;   // 100 ns ticks since 1601; 0 before 1970
  std::uint32_t name = 0;            // index in file_strings
  std::uint32_t symlink_target = 0;  // index in file_strings; 0 for no (readable) target
  std::uint32_t permissions = 0;
  // Whether the scan could see the executable bit (it can where the platform
  // keeps one in the mode bits); bit 0 of `permissions` means nothing otherwise.
  bool executable_observed = false;
  // Filled by the verification from the file's database row.
  std::uint32_t min_chunk_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t max_chunk_size = 0;
  std::uint8_t chunking_version = 0;  // 0: no database row
  std::uint8_t file_type = 0;

  bool operator==(const ScannedFile&) const = default;
};

struct ScannedDirectory {
  std::int64_t path_id = 0;
  std::int64_t parent_id = 0;
  std::uint32_t name = 0;  // index in directory_strings

  bool operator==(const ScannedDirectory&) const = default;
};

// The parent part of a relative path ("/" and "\" both separate; trailing
// separators are ignored); none at the top level.
std::optional<std::string_view> path_parent(std::string_view path);

// The text at a 1-based index of a string table, or null for 0 / out of range.
inline const std::string* string_at(const std::vector<std::string>& table, std::uint32_t index) {
  if (index == 0 || index > table.size()) return nullptr;
  return &table[index - 1];
}

}  // namespace patcher::patch::verifier
