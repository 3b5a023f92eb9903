#include "patcher-download/layers/decompress.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher_download {

// Output buffers kept for reuse. A buffer is handed out with a deleter that
// gives it back; it stays alive past the pool's owner if a holder keeps it.
class ZstdContextPool::Buffers : public std::enable_shared_from_this<ZstdContextPool::Buffers> {
 public:
  static constexpr std::size_t kMaxIdle = 64;
  static constexpr std::size_t kMaxIdleBytes = 64u << 20;
  static constexpr std::size_t kMaxReusedCapacity = 16u << 20;

  // A buffer of exactly `size` bytes; reused ones only zero-fill what they grow by.
  std::shared_ptr<std::vector<std::uint8_t>> take(std::size_t size) {
    std::unique_ptr<std::vector<std::uint8_t>> buffer;
    {
      std::lock_guard lock(mutex_);
      // The smallest that fits, else the largest (grown below).
      auto best = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        const auto cap = (*it)->capacity();
        if (best == idle_.end()) {
          best = it;
          continue;
        }
        const auto best_cap = (*best)->capacity();
        const bool fits = cap >= size, best_fits = best_cap >= size;
        if ((fits && (!best_fits || cap < best_cap)) || (!fits && !best_fits && cap > best_cap)) best = it;
      }
      if (best != idle_.end()) {
        idle_bytes_ -= (*best)->capacity();
        buffer = std::move(*best);
        *best = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
    buffer->resize(size);
    return {buffer.release(), [self = shared_from_this()](std::vector<std::uint8_t>* b) { self->give(b); }};
  }

  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  void give(std::vector<std::uint8_t>* raw) {
    std::unique_ptr<std::vector<std::uint8_t>> buffer(raw);
    const auto cap = buffer->capacity();
    if (cap == 0 || cap > kMaxReusedCapacity) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle || idle_bytes_ + cap > kMaxIdleBytes) return;
    idle_bytes_ += cap;
    idle_.push_back(std::move(buffer));
  }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> idle_;
  std::size_t idle_bytes_ = 0;
};

ZstdContextPool::ZstdContextPool() : buffers_(std::make_shared<Buffers>()) {}

ZstdContextPool::~ZstdContextPool() {
  for (auto* ctx : idle_) ZSTD_freeDCtx(ctx);
}

std::size_t ZstdContextPool::idle_buffers() const { return buffers_->idle(); }

std::expected<Buffer, std::string> ZstdContextPool::decompress(const std::vector<std::uint8_t>& frame,
                                                               std::size_t expected) {
  ZSTD_DCtx* ctx = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      ctx = idle_.back();
      idle_.pop_back();
    }
  }
  if (!ctx) ctx = ZSTD_createDCtx();
  if (!ctx) return std::unexpected(std::string("zstd decompressor init"));
  auto out = buffers_->take(expected);
  const auto n = ZSTD_decompressDCtx(ctx, out->data(), out->size(), frame.data(), frame.size());
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(ctx);
  }
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  if (n != expected) return std::unexpected(fmt::format("frame holds {} bytes instead of {}", n, expected));
  return Buffer(std::move(out));
}

std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(const std::vector<std::uint8_t>& frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return std::optional<std::uint64_t>{};
  if (size == ZSTD_CONTENTSIZE_ERROR) {
    ZSTD_frameHeader header{};
    const auto r = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    return std::unexpected(ZSTD_isError(r) ? std::string(ZSTD_getErrorName(r)) : std::string("incomplete frame header"));
  }
  return std::optional<std::uint64_t>{size};
}

DownloadResult<> decompress_and_verify(ZstdContextPool& zstd, const std::vector<std::uint8_t>& frame,
                                       const RangeSegment& segment, std::uint8_t digest_kind, SegmentSink& sink) {
  auto out = zstd.decompress(frame, static_cast<std::size_t>(segment.expected_uncompressed_len));
  if (!out)
    return std::unexpected(DownloadError::Decompression{
        fmt::format("segment {:016x} decompression failed: {}", segment.segment_id, out.error())});
  Buffer buffer = std::move(*out);
  SegmentBytes bytes{BytePiece{buffer, 0, buffer->size()}};
  std::optional<SegmentDigest> digest;
  if (digest_kind != 0) digest = SegmentDigest{digest_kind, compute_chunk_id(sink.digests(), digest_kind, bytes)};
  runtime::log::trace("patcher_download::engine::range", "Writing decompressed segment",
                      {runtime::log::field("segment_id", fmt::format("{:016x}", segment.segment_id)),
                       runtime::log::field("decompressed_len", buffer->size())});
  return sink.verify_segment(segment, bytes, digest);
}

}  // namespace patcher_download
