#pragma once
// Sizes both generic streams read, search and hash by.

#include <cstddef>

namespace patcher_chunker::file_types::generic {

// Ahead of a search only this much, or two average chunks, is read: nearly
// every chunk ends within it, and each byte is scanned and hashed sooner
// after its read, while it is still in the cache.
inline constexpr std::size_t kLookahead = 128 * 1024;
// A search over at most this much of what was just read finds the bytes
// still in the cache from their reads, which ended just before it.
inline constexpr std::size_t kCachedSearch = 512 * 1024;
// BLAKE3 chunks are cut ahead until this many bytes (or chunks) are found and
// then hashed side by side, so that the vector lanes stay full across chunk
// ends.
inline constexpr std::size_t kBatchBytes = 256 * 1024;
inline constexpr std::size_t kBatchChunks = 64;

}  // namespace patcher_chunker::file_types::generic
