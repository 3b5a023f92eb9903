/*
 * Walks one range of a response body from front to back, skipping the gaps between segments.
 * Uncompressed segments are digested and verified on the reading thread, while each zstd frame
 * becomes a task on the decompression pool. RangeTasks holds the unjoined tasks and limits how far
 * reading may run ahead of decompression. The range succeeds only after the last task has been
 * joined without an error.
 */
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

// Folds the two levels of failure into one result: a task that was aborted or broke down, and a
// task that ran and returned an error of its own.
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

// The decompressions of one range that have not been joined yet. On an early
// return the ones not started are aborted and the running ones waited for, so
// none outlives the range's reading.
class RangeTasks {
 public:
  RangeTasks() = default;
  RangeTasks(const RangeTasks&) = delete;
  RangeTasks& operator=(const RangeTasks&) = delete;
  ~RangeTasks() {
    // Abort goes to all of them before the first wait; otherwise queued tasks could start while an
    // earlier one is being waited for.
    for (auto& [task, id] : tasks_) task.abort();
    for (auto& [task, id] : tasks_) (void)task.wait();
  }

  std::size_t size() const { return tasks_.size(); }
  void add(Task task, std::uint64_t segment_id) { tasks_.emplace_back(std::move(task), segment_id); }

  // Waits until one of them has ended and joins it (with every other one
  // already ended); the first failure met is returned.
  DownloadResult<> join_one() {
    bool joined = false;
    // The index advances only past unfinished tasks, since join_at erases its entry and the next
    // one moves into the same place.
    for (std::size_t i = 0; i < tasks_.size();) {
      if (!tasks_[i].first.is_finished()) {
        ++i;
        continue;
      }
      joined = true;
      if (auto r = join_at(i); !r) return r;
    }
    if (joined || tasks_.empty()) return {};
    // None has ended yet: the oldest started first and is the one to end
    // first, since the frames take the one context in turn.
    return join_at(0);
  }

  DownloadResult<> join_all() {
    while (!tasks_.empty())
      if (auto r = join_at(0); !r) return r;
    return {};
  }

 private:
  // The entry is erased even when the task failed, so neither a later call nor the destructor
  // waits for it again.
  DownloadResult<> join_at(std::size_t i) {
    auto r = join_task(tasks_[i].first, tasks_[i].second);
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
    return r;
  }
  std::deque<std::pair<Task, std::uint64_t>> tasks_;
};

}  // namespace

// Expects the reader at the first byte of the range and the segments sorted by range_offset. For a
// 1000-byte range with segments of 200 bytes at 100 and 500 bytes at 500, it skips 100, takes 200,
// skips 200, takes 500 and ends at position 1000.
DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments) {
  // Lives outside the step lambda, so its destructor cleans up after any early return below.
  RangeTasks tasks;
  std::uint64_t position = 0;
  const auto range_len = range.length();
  auto step = [&](const RangeSegment& segment) -> DownloadResult<> {
    if (context.token.is_cancelled()) return std::unexpected(DownloadError::Cancelled{});
    // Also keeps the subtraction in the following skip from wrapping below zero.
    if (segment.range_offset < position)
      return std::unexpected(DownloadError::SegmentOutOfBounds{
          fmt::format("segment {:016x} overlaps previous segment", segment.segment_id)});
    if (auto ok = reader.skip(segment.range_offset - position); !ok) return ok;
    position = segment.range_offset;
    // Tested before taking any bytes, with a sum that cannot wrap for a huge compressed_len. It
    // also keeps position within range_len, which the final skip relies on.
    if (saturating_add(segment.range_offset, segment.compressed_len) > range_len)
      return std::unexpected(DownloadError::SegmentOutOfBounds{
          fmt::format("segment {:016x} exceeds range {}-{}", segment.segment_id, range.start, range.end)});
    // A segment the sink has no spec for gets kind 0, and an uncompressed one is then passed on
    // without a digest.
    const auto* spec = context.sink->find_spec(segment.segment_id);
    const std::uint8_t kind = spec ? spec->digest_kind : 0;
    if (segment.zstd) {
      // The frame stays in the received pieces: the decompressor reads it
      // from there, so it is never copied into a buffer of its own.
      auto frame = reader.take(static_cast<std::size_t>(segment.compressed_len));
      if (!frame) return std::unexpected(frame.error());
      // Two separate failures: an error means the header cannot be read, an empty value means it
      // states no content size. Both, like a size that differs from the expected one, end the
      // range before a task is spawned.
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
      // The closure owns its frame and copies of the shared pointers, so it does not depend on
      // this stack frame. The permit is awaited inside the task, leaving the reading thread free
      // to continue.
      auto task = context.pool->spawn([frame = std::move(*frame), segment, kind, sink = context.sink,
                                       zstd = context.zstd, limiter = context.decompress_limiter,
                                       token = context.token, log = runtime::log::current()]() -> DownloadResult<> {
        runtime::log::ContextGuard guard(log);
        // Held until the handler has returned, on every path.
        auto permit = limiter->acquire(token);
        if (!permit) return std::unexpected(DownloadError::Cancelled{});
        return decompress_and_verify(zstd ? *zstd : ZstdDecompressor::process(), frame, segment, kind, *sink);
      });
      tasks.add(std::move(task), segment.segment_id);
      // With a limit of 4, the fourth frame added makes the reader wait until at least one is
      // joined. With 1, each frame is finished before the next segment is read. This also bounds
      // how many received frames are held in memory.
      if (tasks.size() >= context.decompress_concurrency)
        if (auto ok = tasks.join_one(); !ok) return ok;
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
    // Moves on once the bytes have left the body; a zstd segment may still be decompressing at
    // this point.
    position = saturating_add(position, segment.compressed_len);
    runtime::log::trace(kTarget, "Finished segment",
                        {field("segment_id", fmt::format("{:016x}", segment.segment_id)), field("offset", position)});
    return {};
  };
  for (const auto& segment : segments) {
    if (auto ok = step(segment); !ok) return ok;
  }
  // Consumes the bytes after the last segment, so that the reader stands at the end of the range
  // for whatever follows.
  if (auto ok = reader.skip(range_len - position); !ok) return ok;
  return tasks.join_all();
}

}  // namespace patcher_download
