#pragma once
// Asks the kernel to back the 2 MiB-aligned interior of a large buffer with
// huge pages before the buffer is first touched. Tables of tens of MiB that
// are read at random cost a TLB miss and a page fault per 4 KiB otherwise.
// Only advice: nothing changes for the buffer's owner, and it is a no-op
// where the advice does not exist.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace patcher::patch {

inline void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace patcher::patch
