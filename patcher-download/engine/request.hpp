#pragma once
// Processing of one 2xx response: single range, multipart/byteranges, or the
// whole file when the endpoint ignored the Range header.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patcher-download/engine/range.hpp"
#include "patcher-download/engine/types.hpp"
#include "patcher-download/http/range_client.hpp"

namespace patcher_download {

struct ResponseContext {
  RangeReadContext read;
  DownloadEngineSettings settings;
  std::uint64_t request_id = 0;
  std::string url;  // the request's URL; shown only in log form
  std::vector<ByteRange> ranges;
  std::vector<std::vector<RangeSegment>> segments_by_range;
  std::optional<std::string> range_header;
  std::shared_ptr<DownloadProgressReporter> reporter;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

DownloadResult<> process_response(const ResponseContext& context, HttpRangeResponse response);

DownloadResult<> process_full_body(const ResponseContext& context, BodyReader& reader);
DownloadResult<> process_multipart(const ResponseContext& context, const std::string& content_type,
                                   ByteStreamCursor& cursor);

}  // namespace patcher_download
