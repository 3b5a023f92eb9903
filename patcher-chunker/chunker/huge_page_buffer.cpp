/*
 * Tries whole aligned huge pages for large buffers, then plain malloc; std::free releases either
 * kind.
 */
#include "patcher-chunker/chunker/huge_page_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace patcher_chunker {

HugePageBuffer allocate_huge_page_buffer(std::size_t len) {
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  void* p = nullptr;
  if (len >= kHugePage / 2) {
    const std::size_t rounded = (len + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
#endif
  }
  // Small buffers and a failed aligned_alloc both land here; malloc(0) may return null, hence at
  // least one byte.
  if (p == nullptr) p = std::malloc(std::max<std::size_t>(len, 1));
  if (p == nullptr) throw std::bad_alloc();
  return HugePageBuffer(static_cast<std::uint8_t*>(p));
}

}  // namespace patcher_chunker
