#pragma once
// Sorting records keyed by path id, the order every sorted list of paths
// uses (ids compared as unsigned numbers).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace patcher::patch {

// Sorts records with a `path_id` (signed or not) ascending by it as an
// unsigned number, stably. Path ids are hashes, spread evenly over their
// range: each record is moved straight into the bucket of its id's top bits
// (about as many buckets as records), and each bucket, mostly of one or two
// records, is then sorted where it lies.
// Ids bunched together only make some buckets larger, and those get the
// stable comparison sort: no set of ids costs more than that would.
template <class Records>
void stable_sort_by_path_id(Records& records) {
  using Record = typename Records::value_type;
  auto by_id = [](const Record& a, const Record& b) {
    return static_cast<std::uint64_t>(a.path_id) < static_cast<std::uint64_t>(b.path_id);
  };
  const std::size_t n = records.size();
  // Rows in the database's order (ids ascending as signed numbers) are the
  // sorted list turned about its first id of the upper half: one rotation,
  // which keeps the order of equal ids, instead of a sort.
  if constexpr (std::is_signed_v<decltype(Record::path_id)>) {
    auto by_signed_id = [](const Record& a, const Record& b) { return a.path_id < b.path_id; };
    if (std::is_sorted(records.begin(), records.end(), by_signed_id)) {
      const auto upper = std::partition_point(records.begin(), records.end(), [](const Record& r) { return r.path_id < 0; });
      std::rotate(records.begin(), upper, records.end());
      return;
    }
  }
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

}  // namespace patcher::patch
