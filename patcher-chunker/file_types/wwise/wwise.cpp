#include "patcher-chunker/file_types/front_ends.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker::file_types::wwise {

// Not supported: refusing keeps callers from storing ids that match nothing.
ChunkedRangeStream chunk_file(std::uint64_t start, std::uint64_t end) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::file_types::wwise", "chunk_file",
                          {runtime::log::field("start_offset", start), runtime::log::field("end_offset", end)});
  return ChunkedRangeStream::single_error(
      PatchChunkerError::invalid_state("PatchChunkerWwise::ChunkFile unimplemented"));
}

}  // namespace patcher_chunker::file_types::wwise
