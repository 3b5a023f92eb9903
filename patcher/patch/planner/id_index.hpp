#pragma once
// IdIndex: the position of each id in a list that is built once, by a keyed
// hash table of open addressing. One lookup reads one slot (two at worst
// clusters), where a binary search over a large list misses the cache on
// most of its steps; prefetch lets a caller start that read early.
//
// Immutable once built; safe to share between threads for lookups.

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "patcher/patch/manifest/huge_pages.hpp"
#include "patcher/patch/planner/keyed_hash.hpp"

namespace patcher::patch::planner {

class IdIndex {
 public:
  IdIndex() = default;
  // ids[i] maps to i; for an id listed twice the first position is kept.
  IdIndex(const std::vector<std::uint64_t>& ids, KeyedIdHash hash) : hash_(hash) {
    if (ids.empty()) return;
    const std::size_t capacity = std::bit_ceil(ids.size() * 2);
    slots_.reserve(capacity);
    advise_huge_pages(slots_.data(), capacity * sizeof(Slot));
    slots_.assign(capacity, Slot{});
    mask_ = slots_.size() - 1;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::size_t at = hash_(ids[i]) & mask_;
      while (slots_[at].position != 0 && slots_[at].id != ids[i]) at = (at + 1) & mask_;
      if (slots_[at].position == 0) slots_[at] = Slot{ids[i], i + 1};
    }
  }

  std::optional<std::size_t> find(std::uint64_t id) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = hash_(id) & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.position == 0) return std::nullopt;
      if (slot.id == id) return static_cast<std::size_t>(slot.position - 1);
    }
  }
  void prefetch(std::uint64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash_(id) & mask_]);
  }
  bool empty() const { return slots_.empty(); }

 private:
  struct Slot {
    std::uint64_t id = 0;
    std::uint64_t position = 0;  // index plus one; 0: free
  };
  KeyedIdHash hash_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace patcher::patch::planner
