#pragma once
// zstd decompression of one segment followed by its verification.
//
// Contexts come from a pool owned by the engine instead of one process-wide
// context behind a lock: no global state, and the engine's decompression
// limit is what bounds the work.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  // Decompresses one frame into a buffer of exactly `expected` bytes; the
  // error text is the zstd library's. The buffer comes back to the pool for
  // reuse when its last holder lets go, so steady decompression neither
  // zero-fills nor faults in fresh pages for every segment.
  std::expected<Buffer, std::string> decompress(const std::vector<std::uint8_t>& frame, std::size_t expected);

  // Buffers waiting for reuse (tests).
  std::size_t idle_buffers() const;

 private:
  class Buffers;
  std::mutex mutex_;
  std::vector<ZSTD_DCtx_s*> idle_;
  std::shared_ptr<Buffers> buffers_;
};

// The content size a frame header declares: a value, none when the header
// does not carry it, or the library's text for an unreadable header.
std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(const std::vector<std::uint8_t>& frame);

// Runs on a blocking thread: decompress, digest (kind 0: none), verify.
DownloadResult<> decompress_and_verify(ZstdContextPool& zstd, const std::vector<std::uint8_t>& frame,
                                       const RangeSegment& segment, std::uint8_t digest_kind, SegmentSink& sink);

}  // namespace patcher_download
