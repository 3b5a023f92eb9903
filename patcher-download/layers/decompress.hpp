#pragma once
// zstd decompression of one segment followed by its verification.
//
// Contexts come from a pool owned by the engine instead of one process-wide
// context behind a lock: no global state, and the engine's decompression
// limit is what bounds the work.
//
// A frame is decompressed straight from the received pieces, one zstd block
// at a time, and the output is digested every few blocks, while those are
// still in the core's cache; the frame is never joined into one buffer first
// and the output is not read back from memory a second time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "patcher-download/engine/types.hpp"
#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/bytes.hpp"
#include "patcher-download/layers/verify.hpp"

struct ZSTD_DCtx_s;

namespace patcher_download {

class ZstdContextPool {
 public:
  ZstdContextPool();
  ~ZstdContextPool();
  ZstdContextPool(const ZstdContextPool&) = delete;
  ZstdContextPool& operator=(const ZstdContextPool&) = delete;

  // Decompresses one frame, given as consecutive pieces, into a buffer of
  // exactly `expected` bytes; the error text is the zstd library's. With a
  // digest, every decompressed block is fed to it as soon as it is written.
  // The buffer comes back to the pool for reuse when its last holder lets go,
  // so steady decompression neither zero-fills nor faults in fresh pages for
  // every segment; its capacity is at most an eighth above `expected`.
  std::expected<Buffer, std::string> decompress(const SegmentBytes& frame, std::size_t expected,
                                                ChunkDigest* digest = nullptr);
  std::expected<Buffer, std::string> decompress(const std::vector<std::uint8_t>& frame, std::size_t expected);

  // Buffers waiting for reuse and their capacity (tests).
  std::size_t idle_buffers() const;
  std::size_t idle_buffer_bytes() const;

 private:
  class Buffers;
  struct Context;
  // A thread gets back the context it used last, whose tables are still in
  // its core's cache; another idle one only when it has none.
  std::unique_ptr<Context> take_context();
  void give_context(std::unique_ptr<Context> context);

  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<Context>>> idle_;
  std::shared_ptr<Buffers> buffers_;
};

// The content size a frame header declares: a value, none when the header
// does not carry it, or the library's text for an unreadable header. Only the
// header is read.
std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(std::span<const std::uint8_t> frame);
std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(const SegmentBytes& frame);

// Runs on a blocking thread: decompress and digest (kind 0: none), verify.
DownloadResult<> decompress_and_verify(ZstdContextPool& zstd, const SegmentBytes& frame, const RangeSegment& segment,
                                       std::uint8_t digest_kind, SegmentSink& sink);

}  // namespace patcher_download
