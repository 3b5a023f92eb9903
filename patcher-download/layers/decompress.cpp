#include "patcher-download/layers/decompress.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher_download {

ZstdContextPool::~ZstdContextPool() {
  for (auto* ctx : idle_) ZSTD_freeDCtx(ctx);
}

std::expected<std::vector<std::uint8_t>, std::string> ZstdContextPool::decompress(
    const std::vector<std::uint8_t>& frame, std::size_t expected) {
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
  std::vector<std::uint8_t> out(expected);
  const auto n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), frame.data(), frame.size());
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(ctx);
  }
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  if (n != expected) return std::unexpected(fmt::format("frame holds {} bytes instead of {}", n, expected));
  return out;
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
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(*out));
  SegmentBytes bytes{BytePiece{buffer, 0, buffer->size()}};
  std::optional<SegmentDigest> digest;
  if (digest_kind != 0) digest = SegmentDigest{digest_kind, compute_chunk_id(sink.digests(), digest_kind, bytes)};
  runtime::log::trace("patcher_download::engine::range", "Writing decompressed segment",
                      {runtime::log::field("segment_id", fmt::format("{:016x}", segment.segment_id)),
                       runtime::log::field("decompressed_len", buffer->size())});
  return sink.verify_segment(segment, bytes, digest);
}

}  // namespace patcher_download
