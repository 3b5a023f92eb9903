#pragma once
// The content-defined cut search for one chunk. The boundaries are a format
// shared with the manifest producer: every path here must cut exactly where
// the scalar rules cut.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "patcher-chunker/chunker/context.hpp"
#include "patcher-chunker/chunker/error.hpp"

namespace patcher_chunker::file_types::generic {

// Where the searched bytes are. The vector scan fetches the lines of its
// blocks ahead, as many lanes are more streams than the hardware prefetchers
// follow; a caller that has just read the bytes in says so, and the scan
// skips those fetches.
enum class CutBytes { in_memory, in_cache };

// Length of the chunk that starts at data[0], treating `data` as everything
// that remains of the range.
std::expected<std::size_t, PatchChunkerError> find_cut(const PatchChunkerContext& context,
                                                       std::span<const std::uint8_t> data,
                                                       CutBytes bytes = CutBytes::in_memory);

// Lanes per block of the widest vector scanner find_cut runs for `context`
// on this processor; 0 when it scans with the scalar loop alone.
std::size_t widest_scan_lanes(const PatchChunkerContext& context);

}  // namespace patcher_chunker::file_types::generic
