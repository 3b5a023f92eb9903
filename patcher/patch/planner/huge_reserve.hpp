#pragma once
// Room for `count` elements in a vector that is about to be filled, with the
// kernel asked to back a large one with huge pages before it is touched: a
// table of several MiB filled once costs a page fault per 4 KiB otherwise.

#include <cstddef>
#include <vector>

#include "patcher/patch/manifest/huge_pages.hpp"

namespace patcher::patch::planner {

template <class T>
void reserve_huge(std::vector<T>& v, std::size_t count) {
  if (count <= v.capacity()) return;
  v.reserve(count);
  advise_huge_pages(v.data(), count * sizeof(T));
}

}  // namespace patcher::patch::planner
