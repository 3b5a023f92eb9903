#pragma once
// Reading of one range: cuts its segments out of the body, hands uncompressed
// ones to the sink as shared pieces, and decompresses zstd ones, also kept as
// shared pieces of the body, on the blocking pool, a bounded number at a time.

#include <algorithm>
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
// one, instead of idling until a reader is scheduled to hand it over.
inline std::uint64_t decompress_queue_depth(std::uint64_t threads) {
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

DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments);

}  // namespace patcher_download
