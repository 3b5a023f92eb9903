#pragma once
// Entry of the chunker: cut [start, end) of a source into chunks, choosing the
// front end by file type. The returned stream borrows the read settings, the
// context and the source; they must outlive it. Nothing is read before the
// first `next()`, and building the stream cannot fail.

#include <cstdint>

#include "patcher-chunker/chunker/context.hpp"
#include "patcher-chunker/chunker/source.hpp"
#include "patcher-chunker/chunker/stream.hpp"

namespace patcher_chunker {

struct PatchChunker {
  static ChunkedRangeStream ChunkFileRange(const PatchChunkerReadSettings& settings, const PatchChunkerContext& context,
                                           PatchChunkerSource& source, std::uint8_t file_type, std::uint64_t start,
                                           std::uint64_t end);
};

}  // namespace patcher_chunker
