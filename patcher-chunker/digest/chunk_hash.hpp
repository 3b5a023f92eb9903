#pragma once
// Chunk digests and chunk ids. Every place that names a chunk (chunker,
// download verification, executor hashing, rechunker) goes through here, so
// that ids agree with the manifest producer byte for byte.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace patcher_chunker {

enum class ChunkHashKind : std::uint8_t {
  Sha512 = 1,
  Sha256 = 2,
  Sha256Pbkdf2 = 3,  // PBKDF2-HMAC-SHA256 over the SHA-256 digest
  Blake3 = 4,
};

// 2, 3 and 4 select those kinds; every other value selects SHA-512.
ChunkHashKind chunk_hash_kind_from_byte(std::uint8_t kind);
std::size_t chunk_digest_len(ChunkHashKind kind);

// The first 8 digest bytes as a little-endian signed integer.
std::int64_t chunk_id_from_digest(std::span<const std::uint8_t> digest);

class ChunkHasher {
 public:
  static ChunkHasher create(std::uint8_t kind);
  ChunkHasher(ChunkHasher&&) noexcept;
  ChunkHasher& operator=(ChunkHasher&&) noexcept;
  ~ChunkHasher();

  void update(std::span<const std::uint8_t> piece);
  // Consumes the hasher.
  std::int64_t finish() &&;
  std::vector<std::uint8_t> finish_digest() &&;

  struct State;

 private:
  explicit ChunkHasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::int64_t compute_chunk_id(std::span<const std::uint8_t> bytes, std::uint8_t kind);
// The whole digest, for callers that keep it beside the id.
std::vector<std::uint8_t> compute_chunk_digest(std::span<const std::uint8_t> bytes, std::uint8_t kind);
// Where a batch's ranges are: ranges the caller has just read or scanned
// are in the cache, and BLAKE3 then skips fetching them ahead of its lanes.
enum class RangeBytes { in_memory, in_cache };

// compute_chunk_digest of each range, in order. BLAKE3 hashes the ranges side
// by side, which keeps its vector lanes full for chunk-sized ranges, and
// brings `fetch_meanwhile` into the cache while it hashes (other kinds ignore
// it and `ranges_at`).
std::vector<std::vector<std::uint8_t>> compute_chunk_digests(std::span<const std::span<const std::uint8_t>> ranges,
                                                             std::uint8_t kind,
                                                             std::span<const std::uint8_t> fetch_meanwhile = {},
                                                             RangeBytes ranges_at = RangeBytes::in_memory);

}  // namespace patcher_chunker
