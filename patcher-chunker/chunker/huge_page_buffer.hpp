#pragma once
// Buffers of a MiB or more that a stream fills page by page. Each 4 KiB
// page fault costs more than reading the page (far more on virtual
// machines), so a buffer of at least half a huge page is placed in whole
// huge pages, aligned and advised to be backed by them (a fault or two
// instead of hundreds). Only advice: where it is refused the buffer is an
// ordinary one. Not zeroed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace patcher_chunker {

struct FreeHugePageBuffer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using HugePageBuffer = std::unique_ptr<std::uint8_t[], FreeHugePageBuffer>;

// Throws std::bad_alloc when no memory is left.
HugePageBuffer allocate_huge_page_buffer(std::size_t len);

}  // namespace patcher_chunker
