#pragma once
// Entries of the file-type front ends. Structural front ends cut a file into
// pieces and hand each piece back to PatchChunker::ChunkFileRange with file
// type 0, using the same read settings, context and source.

#include <cstdint>

#include "patcher-chunker/chunker/context.hpp"
#include "patcher-chunker/chunker/source.hpp"
#include "patcher-chunker/chunker/stream.hpp"

namespace patcher_chunker {

#define PATCHER_CHUNKER_FRONT_END(Name)                                                                    \
  struct Name {                                                                                            \
    static ChunkedRangeStream ChunkFile(const PatchChunkerReadSettings& settings,                          \
                                        const PatchChunkerContext& context, PatchChunkerSource& source,    \
                                        std::uint64_t start, std::uint64_t end);                           \
  }

PATCHER_CHUNKER_FRONT_END(PatchChunkerRIFF);
PATCHER_CHUNKER_FRONT_END(PatchChunkerPE);
PATCHER_CHUNKER_FRONT_END(PatchChunkerUnity);
PATCHER_CHUNKER_FRONT_END(PatchChunkerUnrealPak);
PATCHER_CHUNKER_FRONT_END(PatchChunkerELF);
PATCHER_CHUNKER_FRONT_END(PatchChunkerMacho);

#undef PATCHER_CHUNKER_FRONT_END

namespace file_types::wwise {
ChunkedRangeStream chunk_file(std::uint64_t start, std::uint64_t end);
}
namespace file_types::wwise_pack {
ChunkedRangeStream chunk_file(std::uint64_t start, std::uint64_t end);
}

}  // namespace patcher_chunker
