#pragma once
// Reading of one range: cuts its segments out of the body, hands uncompressed
// ones to the sink as shared pieces, and decompresses zstd ones, read
// straight from the shared pieces of the body, on the blocking pool, at most
// decompress_concurrency of a range at a time.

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
  std::shared_ptr<Limiter> decompress_limiter;  // decompressions of the engine running at once
  std::uint64_t decompress_concurrency = 1;     // decompressions of one range unfinished at once
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<ZstdDecompressor> zstd;  // none: the process's one
};

// Reads one range. Every decompression it started has ended when it returns,
// whatever the result: once it waits for them all, or after the ones not yet
// started were aborted.
DownloadResult<> read_range(const RangeReadContext& context, BodyReader& reader, const ByteRange& range,
                            std::uint64_t range_index, const std::vector<RangeSegment>& segments);

}  // namespace patcher_download
