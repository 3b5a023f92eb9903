/*
 * Passes the caller's range unchanged to the generic chunker as file type 0, with no planner and
 * no header parsing in between, so the stream returned is the one the generic chunker builds.
 */
#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/file_types/front_ends.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker {

// Executables of this format are chunked as a whole.
ChunkedRangeStream PatchChunkerMacho::ChunkFile(const PatchChunkerReadSettings& settings,
                                              const PatchChunkerContext& context, PatchChunkerSource& source,
                                              std::uint64_t start, std::uint64_t end) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::file_types::macho", "PatchChunkerMacho::ChunkFile",
                          {{"category", "cpu"}, {"start_offset", ""}, {"end_offset", ""}});
  // No format check happens here, so a malformed image is cut like other bytes.
  return PatchChunker::ChunkFileRange(settings, context, source, 0, start, end);
}

}  // namespace patcher_chunker
