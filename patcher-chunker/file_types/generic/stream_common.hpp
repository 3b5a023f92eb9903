#pragma once
// What both generic streams read, search and hash by.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "patcher-chunker/chunker/stream.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"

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

// Hashes `ranges`, the chunks of a batch back to back from `offset`, side by
// side (fetching `fetch` meanwhile) and queues their items on `out`; `offset`
// moves past them.
inline void hash_batch(std::span<const std::span<const std::uint8_t>> ranges, std::uint8_t kind,
                       std::span<const std::uint8_t> fetch, RangeBytes ranges_at, std::uint64_t& offset,
                       std::deque<ChunkedRangeItem>& out) {
  auto digests = compute_chunk_digests(ranges, kind, fetch, ranges_at);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    ChunkedRange item;
    item.id = chunk_id_from_digest(digests[i]);
    item.digest = std::move(digests[i]);
    item.offset = offset;
    item.length = ranges[i].size();
    offset += ranges[i].size();
    out.emplace_back(std::move(item));
  }
}

}  // namespace patcher_chunker::file_types::generic
