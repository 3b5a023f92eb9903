#include "patcher-download/engine/range.hpp"
#include "runtime/saturating.hpp"

#include <deque>

#include <fmt/format.h>

namespace patcher_download {
namespace {
constexpr std::string_view kTarget = "patcher_download::engine::range";
using runtime::log::field;
using Task = runtime::JoinHandle<DownloadResult<>>;

using runtime::saturating_add;

DownloadResult<> join_task(Task& task, std::uint64_t segment_id) {
  auto outcome = task.wait();
  if (!outcome) {
    if (outcome.error().kind == runtime::JoinFailureKind::Aborted)
      return std::unexpected(
          DownloadError::Decompression{fmt::format("segment {:016x} decompression cancelled", segment_id)});
    return std::unexpected(DownloadError::InvalidRequest{"segment task failed: " + outcome.error().description});
  }
  return std::move(*outcome);
}

}  // namespace

DownloadResult<> PendingDecompressions::add(Task task, std::uint64_t segment_id, std::uint64_t most) {
  tasks_.emplace_back(std::move(task), segment_id);
  while (!tasks_.empty() && (tasks_.size() > most || tasks_.front().first.is_finished())) {
    auto r = join_task(tasks_.front().first, tasks_.front().second);
    tasks_.pop_front();
    if (!r) return r;
  }
  return {};
}

DownloadResult<> PendingDecompressions::drain(DownloadResult<> first) {
  // Frames already received are still decompressed and delivered when the
  // body fails later on (a retry then asks only for the segments missing);
  // only a cancel drops the ones not started.
  if (!first && first.error().is<DownloadError::Cancelled>())
    for (auto& [task, id] : tasks_) task.abort();
  while (!tasks_.empty()) {
    auto r = join_task(tasks_.front().first, tasks_.front().second);
    tasks_.pop_front();
    if (first && !r) first = std::move(r);
  }
  return first;
}

DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments) {
  PendingDecompressions pending;
  auto result = read_range(context, reader, range, range_index, segments, pending);
  return pending.drain(std::move(result));
}

DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments,
                            PendingDecompressions& pending) {
  std::uint64_t position = 0;
  const auto range_len = range.length();
  auto step = [&](const RangeSegment& segment) -> DownloadResult<> {
    if (context.token.is_cancelled()) return std::unexpected(DownloadError::Cancelled{});
    if (segment.range_offset < position)
      return std::unexpected(DownloadError::SegmentOutOfBounds{
          fmt::format("segment {:016x} overlaps previous segment", segment.segment_id)});
    if (auto ok = reader.skip(segment.range_offset - position); !ok) return ok;
    position = segment.range_offset;
    if (saturating_add(segment.range_offset, segment.compressed_len) > range_len)
      return std::unexpected(DownloadError::SegmentOutOfBounds{
          fmt::format("segment {:016x} exceeds range {}-{}", segment.segment_id, range.start, range.end)});
    const auto* spec = context.sink->find_spec(segment.segment_id);
    const std::uint8_t kind = spec ? spec->digest_kind : 0;
    if (segment.zstd) {
      // The frame stays in the received pieces: the decompressor reads it
      // from there, so it is never copied into a buffer of its own.
      auto frame = reader.take(static_cast<std::size_t>(segment.compressed_len));
      if (!frame) return std::unexpected(frame.error());
      auto declared = zstd_content_size(*frame);
      if (!declared)
        return std::unexpected(DownloadError::Decompression{fmt::format(
            "segment {:016x} segment {:016x} invalid zstd header: {}", segment.segment_id, segment.segment_id,
            declared.error())});
      if (!*declared)
        return std::unexpected(DownloadError::Decompression{fmt::format(
            "segment {:016x} segment {:016x} missing zstd content size header", segment.segment_id,
            segment.segment_id)});
      runtime::log::debug(kTarget, "Preparing to decompress zstd segment",
                          {field("segment_id", fmt::format("{:016x}", segment.segment_id)),
                           field("range_index", range_index), field("range_offset", segment.range_offset),
                           field("compressed_len", segment.compressed_len),
                           field("expected_uncompressed_len", segment.expected_uncompressed_len),
                           field("zstd_header_uncompressed_len", **declared)});
      if (**declared != segment.expected_uncompressed_len)
        return std::unexpected(DownloadError::Decompression{
            fmt::format("segment {:016x} expected {} bytes but zstd header reports {}", segment.segment_id,
                        segment.expected_uncompressed_len, **declared)});
      auto permit = context.decompress_limiter->acquire(context.token);
      if (!permit) return std::unexpected(DownloadError::Cancelled{});
      auto sink = context.sink;
      auto zstd = context.zstd;
      auto task = context.pool->spawn([frame = std::move(*frame), segment, kind, sink, zstd, log = runtime::log::current(),
                               permit = std::move(*permit)]() mutable -> DownloadResult<> {
            runtime::log::ContextGuard guard(log);
            auto result = decompress_and_verify(*zstd, frame, segment, kind, *sink);
            permit.release();
            return result;
          });
      // Fewer than decompress_concurrency stay pending, as when they were
      // joined range by range.
      const auto most = context.decompress_concurrency > 0 ? context.decompress_concurrency - 1 : 0;
      if (auto ok = pending.add(std::move(task), segment.segment_id, most); !ok) return ok;
    } else {
      auto pieces = reader.take(static_cast<std::size_t>(segment.compressed_len));
      if (!pieces) return std::unexpected(pieces.error());
      if (segment.compressed_len != segment.expected_uncompressed_len)
        return std::unexpected(DownloadError::SegmentOutOfBounds{
            fmt::format("segment {:016x} expected {} bytes but got {}", segment.segment_id,
                        segment.expected_uncompressed_len, segment.compressed_len)});
      std::optional<SegmentDigest> digest;
      if (kind != 0) digest = SegmentDigest{kind, compute_chunk_id(context.sink->digests(), kind, *pieces)};
      if (auto ok = context.sink->verify_segment(segment, *pieces, digest); !ok) return ok;
    }
    position = saturating_add(position, segment.compressed_len);
    runtime::log::trace(kTarget, "Finished segment",
                        {field("segment_id", fmt::format("{:016x}", segment.segment_id)), field("offset", position)});
    return {};
  };
  for (const auto& segment : segments) {
    if (auto ok = step(segment); !ok) return ok;
  }
  return reader.skip(range_len - position);
}

}  // namespace patcher_download
