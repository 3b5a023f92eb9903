#pragma once
// The on-disk half of a verification: compact records of the files and
// directories found under the install root. Names and link targets live in
// the string tables `file_strings` / `directory_strings`; a record refers to
// an entry by a 1-based index, 0 meaning none. Plain values.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch/manifest/path_id.hpp"

namespace patcher::patch::verifier {

// Path ids are kept in their stored, signed form here.
using ::patcher::patch::stored_path_id;

// Path ids compare as unsigned numbers in every sorted list of the verifier.
inline bool path_id_less(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b);
}

// Sorts records with a `path_id` ascending by it, stably. Path ids are
// hashes, spread evenly over their range: each record is moved straight into
// the bucket of its id's top bits (about as many buckets as records), and
// each bucket, mostly of one or two records, is then sorted where it lies.
// Ids bunched together only make some buckets larger, and those get the
// stable comparison sort: no set of ids costs more than that would.
template <class Records>
void stable_sort_by_path_id(Records& records) {
  using Record = typename Records::value_type;
  auto by_id = [](const Record& a, const Record& b) { return path_id_less(a.path_id, b.path_id); };
  const std::size_t n = records.size();
  constexpr std::size_t kSmallList = 64;
  if (n < kSmallList) {
    std::stable_sort(records.begin(), records.end(), by_id);
    return;
  }
  const int bits = std::min(20, static_cast<int>(std::bit_width(n)));
  const int shift = 64 - bits;
  auto bucket = [shift](const Record& r) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(r.path_id) >> shift);
  };
  std::vector<std::size_t> next((std::size_t{1} << bits) + 1, 0);
  for (const Record& r : records) ++next[bucket(r) + 1];
  for (std::size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
  const std::vector<std::size_t> starts = next;
  Records sorted(n);
  for (Record& r : records) sorted[next[bucket(r)]++] = std::move(r);
  constexpr std::size_t kInsertionSort = 32;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(starts[b]);
    const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]);
    if (last - first < 2) continue;
    if (static_cast<std::size_t>(last - first) > kInsertionSort) {
      std::stable_sort(first, last, by_id);
      continue;
    }
    for (auto i = first + 1; i != last; ++i) {  // insertion sort: stable
      if (!by_id(*i, *(i - 1))) continue;
      Record moving = std::move(*i);
      auto j = i;
      for (; j != first && by_id(moving, *(j - 1)); --j) *j = std::move(*(j - 1));
      *j = std::move(moving);
    }
  }
  records = std::move(sorted);
}

// As above; a list already in that order (a second sort of the same rows)
// is left as it is without the sort's moves.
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
