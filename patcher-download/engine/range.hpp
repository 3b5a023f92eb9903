#pragma once
// Reading of one range: cuts its segments out of the body, hands uncompressed
// ones to the sink as shared pieces, and decompresses zstd ones, also kept as
// shared pieces of the body, on the blocking pool, a bounded number at a time.

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "patcher-download/engine/limiter.hpp"
#include "patcher-download/engine/types.hpp"
#include "patcher-download/io/byte_stream_cursor.hpp"
#include "patcher-download/layers/decompress.hpp"
#include "patcher-download/layers/verify.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/log.hpp"

namespace patcher_download {

// Decompressions queued or running at once for `threads` decompression
// threads: each thread finds its next frame already queued when it finishes
// one, instead of idling until a reader is scheduled to hand it over, even
// while the readers wait to be woken until half of this room is free.
inline std::uint64_t decompress_queue_depth(std::uint64_t threads) {
  return std::min<std::uint64_t>(threads, Limiter::kMaxPermits / 4) * 4;
}

// Decompressions one response keeps unfinished while its reader goes on:
// twice the threads, so that one response alone keeps them all busy.
inline std::uint64_t response_decompress_depth(std::uint64_t threads) {
  return std::min<std::uint64_t>(threads, Limiter::kMaxPermits / 2) * 2;
}

struct RangeReadContext {
  runtime::CancellationToken token;
  std::shared_ptr<SegmentSink> sink;
  std::shared_ptr<Limiter> decompress_limiter;  // decompressions queued or running
  std::uint64_t decompress_concurrency = 1;     // of them, for one range
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<ZstdContextPool> zstd;
};

// Decompressions of one response started and not yet joined. They run on
// while the reader goes on to the next ranges, so the reader waits for a
// decompression only when as many as one range may queue are still pending,
// or when the response ends; finished ones are joined as the reader passes.
// Joins whatever is left when it goes (after aborting what has not started).
class PendingDecompressions {
 public:
  using Task = runtime::JoinHandle<DownloadResult<>>;
  PendingDecompressions() = default;
  PendingDecompressions(const PendingDecompressions&) = delete;
  PendingDecompressions& operator=(const PendingDecompressions&) = delete;
  ~PendingDecompressions() { (void)drain(std::unexpected(DownloadError::Cancelled{})); }

  // Adds a started decompression, then joins the finished ones and, while
  // more than `most` are pending, the oldest; the first failure is returned.
  DownloadResult<> add(Task task, std::uint64_t segment_id, std::uint64_t most);
  // Waits for every pending one and returns `first`, else their first
  // failure; with `first` a cancel, the ones not started are aborted.
  DownloadResult<> drain(DownloadResult<> first);

 private:
  std::deque<std::pair<Task, std::uint64_t>> tasks_;
};

// Reads one range; its decompressions may still be pending in `pending`
// when it returns.
DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments,
                            PendingDecompressions& pending);
// The same, with every decompression of the range joined before it returns.
DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments);

}  // namespace patcher_download
