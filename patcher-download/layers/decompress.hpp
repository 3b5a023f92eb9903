#pragma once
// zstd decompression of one segment followed by its verification.
//
// The process has one decompression context, made on first use and kept for
// the process's life. It is locked for each frame, so decompressions run one
// at a time whatever the number of tasks and engines, and the memory the
// decoder holds does not grow with the number of downloads. The digest of
// the output is computed after the lock is released, so it overlaps the next
// frame's decompression.
//
// A frame is decompressed straight from the received pieces, one zstd block
// at a time; it is never joined into one buffer first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patcher-download/engine/types.hpp"
#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/bytes.hpp"
#include "patcher-download/layers/verify.hpp"

struct ZSTD_DCtx_s;

namespace patcher_download {

class ZstdDecompressor {
 public:
  // Called with true once the context is locked for a frame and with false
  // just before it is unlocked (tests).
  using LockObserver = std::function<void(bool locked)>;

  // Stops the process ("zstd decompressor init") when the library cannot
  // make a context: nothing could be decompressed.
  explicit ZstdDecompressor(LockObserver observer = {});
  ~ZstdDecompressor();
  ZstdDecompressor(const ZstdDecompressor&) = delete;
  ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

  // The process's one decompressor, made on the first call.
  static ZstdDecompressor& process();

  // Decompresses one frame, given as consecutive pieces, into a buffer of
  // exactly `expected` bytes; the error text is the zstd library's. With a
  // digest, the output is fed to it once the context is unlocked.
  // The buffer comes back for reuse when its last holder lets go, so steady
  // decompression neither zero-fills nor faults in fresh pages for every
  // segment; its capacity is at most an eighth above `expected`.
  std::expected<Buffer, std::string> decompress(const SegmentBytes& frame, std::size_t expected,
                                                ChunkDigest* digest = nullptr);
  std::expected<Buffer, std::string> decompress(const std::vector<std::uint8_t>& frame, std::size_t expected);

  // Buffers waiting for reuse and their capacity (tests).
  std::size_t idle_buffers() const;
  std::size_t idle_buffer_bytes() const;

 private:
  class Buffers;
  struct Context;

  LockObserver observer_;
  std::mutex mutex_;  // guards context_
  std::unique_ptr<Context> context_;
  std::shared_ptr<Buffers> buffers_;
};

// The content size a frame header declares: a value, none when the header
// does not carry it, or the library's text for an unreadable header. Only the
// header is read.
std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(std::span<const std::uint8_t> frame);
std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(const SegmentBytes& frame);

// Runs on a blocking thread: decompress and digest (kind 0: none), verify.
DownloadResult<> decompress_and_verify(ZstdDecompressor& zstd, const SegmentBytes& frame, const RangeSegment& segment,
                                       std::uint8_t digest_kind, SegmentSink& sink);

}  // namespace patcher_download
