#pragma once
// Reading of one range: cuts its segments out of the body, hands uncompressed
// ones to the sink as shared pieces, and decompresses zstd ones on the
// blocking pool, a bounded number at a time.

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

struct RangeReadContext {
  runtime::CancellationToken token;
  std::shared_ptr<SegmentSink> sink;
  std::shared_ptr<Limiter> decompress_limiter;
  std::uint64_t decompress_concurrency = 1;
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<ZstdContextPool> zstd;
};

DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments);

}  // namespace patcher_download
