#pragma once
// Generic content-defined chunking of one byte range.

#include <cstdint>

#include "patcher-chunker/chunker/context.hpp"
#include "patcher-chunker/chunker/source.hpp"
#include "patcher-chunker/chunker/stream.hpp"

namespace patcher_chunker {
class DigestWorkers;
}

namespace patcher_chunker::file_types::generic {

// Stores its arguments only; nothing is read, checked or allocated before the
// first `next()`. `max_read_len` bounds the read buffer and must be at least
// the context's max_chunk_len.
ChunkedRangeStream chunk_file(std::uint64_t max_read_len, const PatchChunkerContext& context,
                              PatchChunkerSource& source, std::uint64_t start, std::uint64_t end);

// The same chunks, read and cut on a thread of the stream's own while the
// calling thread hashes them; dropping the stream stops that thread. A read
// error ends the stream after the chunks cut before it, which may be more or
// fewer than the one-buffer stream gives. Bytes already in memory, or a system
// that refuses the thread or its buffer, get the one-buffer stream.
ChunkedRangeStream chunk_file_scanning_ahead(std::uint64_t max_read_len, const PatchChunkerContext& context,
                                             PatchChunkerSource& source, std::uint64_t start, std::uint64_t end);

// The same chunks, with the digests of one read window computed on `workers`
// while the next window is read and scanned. `workers` must outlive the stream.
ChunkedRangeStream chunk_file_with_workers(std::uint64_t max_read_len, DigestWorkers& workers,
                                           const PatchChunkerContext& context, PatchChunkerSource& source,
                                           std::uint64_t start, std::uint64_t end);

}  // namespace patcher_chunker::file_types::generic
