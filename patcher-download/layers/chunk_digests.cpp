/*
 * Puts patcher_chunker::ChunkHasher behind the ChunkDigest interface; the returned factory makes a
 * new digest with its own hasher on each call.
 */
#include "patcher-download/layers/chunk_digests.hpp"

#include "patcher-chunker/digest/chunk_hash.hpp"

namespace patcher_download {

namespace {

class ChunkerDigest final : public ChunkDigest {
 public:
  explicit ChunkerDigest(std::uint8_t kind) : hasher_(patcher_chunker::ChunkHasher::create(kind)) {}
  void update(std::span<const std::uint8_t> bytes) override { hasher_.update(bytes); }
  // Uses up the hasher, so call it once, after the last update.
  std::int64_t finish() override { return std::move(hasher_).finish(); }

 private:
  patcher_chunker::ChunkHasher hasher_;
};

}  // namespace

ChunkDigestFactory system_chunk_digests() {
  return [](std::uint8_t kind) -> std::unique_ptr<ChunkDigest> { return std::make_unique<ChunkerDigest>(kind); };
}

}  // namespace patcher_download
