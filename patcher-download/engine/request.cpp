/*
 * Turns one HTTP response into calls of read_range, one for each range it carries.
 * process_response picks the layout from status and content type: multipart parts, a full body
 * from which the ranges are cut, or the bare bytes of a single range. In all three, one cursor
 * over the body is read strictly forward. Layout errors are logged with details of the response,
 * and completion is reported last, whatever the result.
 */
#include "patcher-download/engine/request.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "patcher-download/multipart/stream.hpp"

namespace patcher_download {
namespace {
using runtime::log::field;

std::string all_headers_summary(const std::vector<std::pair<std::string, std::string>>& headers) {
  if (headers.empty()) return "none";
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}
}  // namespace

// Treats the body as starting at offset 0 and visits the ranges by ascending start. Requested as
// 500-599 and 0-99, they are read as 0-99, then 400 skipped bytes, then 500-599.
DownloadResult<> process_full_body(const ResponseContext& context, BodyReader& reader) {
  // Carries the original index as the last element, because segments_by_range and the logs still
  // use the order of the request.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> order;
  for (std::size_t i = 0; i < context.ranges.size(); ++i)
    order.emplace_back(context.ranges[i].start, context.ranges[i].end, i);
  std::sort(order.begin(), order.end());
  std::uint64_t position = 0;
  for (const auto& [first, last, index] : order) {
    // After 0-99 the position is 100, so 50-149 fails here, and so does a second 0-99. Segments of
    // earlier ranges have already reached the sink by then.
    if (first < position)
      return std::unexpected(DownloadError::ContentRangeMismatch{
          fmt::format("full-body response cannot seek backwards to overlapping range {}-{}", first, last)});
    // Lifts the limit set for the previous range; the gap skipped next belongs to no range.
    reader.set_remaining(std::nullopt);
    if (auto ok = reader.skip(first - position); !ok) return ok;
    const auto& segments = context.segments_by_range[index];
    runtime::log::debug("patcher_download::engine::full_body", "Processing full-body fallback range",
                        {field("range_start", first), field("range_end", last), field("range_index", index),
                         field("segment_count", segments.size())});
    const auto& range = context.ranges[index];
    reader.set_remaining(range.length());
    if (auto ok = read_range(context.read, reader, range, index, segments); !ok) return ok;
    // The cursor has no reporter in this mode, so progress grows by whole ranges and leaves out
    // the skipped bytes.
    if (context.reporter) context.reporter->add_downloaded_bytes(range.length());
    if (reader.remaining().value_or(0) > 0)
      return std::unexpected(
          DownloadError::SegmentOutOfBounds{fmt::format("full-body response range {}-{} truncated", first, last)});
    // For this value last + 1 would wrap to 0 and defeat the overlap test for the next range.
    if (last == UINT64_MAX) return std::unexpected(DownloadError::InvalidRequest{"range end overflow"});
    position = last + 1;
  }
  return {};
}

// Parts may arrive in any order: each is matched to a requested range by its exact bounds, and a
// part with other bounds fails the response.
DownloadResult<> process_multipart(const ResponseContext& context, const std::string& content_type,
                                   ByteStreamCursor& cursor) {
  runtime::log::Span span(runtime::log::Level::Debug, "patcher_download::engine::request", "process_multipart",
                          {field("range_count", context.ranges.size())});
  auto boundary = multipart::parse_boundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  runtime::log::debug("patcher_download::engine::request", "Processing multipart response");
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> by_range;
  for (std::size_t i = 0; i < context.ranges.size(); ++i)
    by_range.emplace(std::pair{context.ranges[i].start, context.ranges[i].end}, i);
  multipart::MultipartStream stream(std::move(*boundary), context.settings.max_multipart_header_bytes,
                                    context.settings.max_multipart_line_bytes);
  // Shares the cursor with the stream. The stream reads the delimiters and part headers, the
  // reader the part's content, so the two must take turns.
  BodyReader reader(cursor);
  for (;;) {
    auto part = stream.next_part(cursor);
    if (!part) return std::unexpected(part.error());
    // An error was handled above; an empty value means that there are no more parts.
    if (!*part) break;
    const auto [first, last] = **part;
    auto it = by_range.find({first, last});
    if (it == by_range.end())
      return std::unexpected(DownloadError::ContentRangeMismatch{fmt::format("unexpected range {}-{}", first, last)});
    const auto& range = context.ranges[it->second];
    const auto& segments = context.segments_by_range[it->second];
    runtime::log::trace("patcher_download::engine::request", "Processing multipart part",
                        {field("range_start", first), field("range_end", last), field("part_len", range.length()),
                         field("range_index", it->second), field("segment_count", segments.size())});
    reader.set_remaining(range.length());
    if (auto ok = read_range(context.read, reader, range, it->second, segments); !ok) return ok;
    if (reader.remaining().value_or(0) > 0)
      return std::unexpected(DownloadError::Multipart{fmt::format("multipart part {}-{} truncated", first, last)});
    // Must follow the complete reading of the part's content and come before the next next_part.
    if (auto ok = stream.finish_part(); !ok) return ok;
  }
  runtime::log::debug("patcher_download::engine::request", "Finished processing multipart response");
  return {};
}

DownloadResult<> process_response(const ResponseContext& context, HttpRangeResponse response) {
  const bool multipart_response = response.content_type && multipart::is_multipart_byteranges(*response.content_type);
  // Multipart takes precedence over the status, so a 200 with a multipart type is not treated as a
  // full body.
  const bool full_body = response.status == 200 && !multipart_response;
  const bool multipart_expected = context.ranges.size() >= 2;
  const std::string headers_summary = all_headers_summary(response.headers);
  CursorDiagnostics diagnostics{context.request_id,   HttpRangeClient::log_url(context.url), context.ranges.size(),
                                context.range_header, response.status,                       headers_summary};
  // Only the body is moved out; status, headers and content type are still needed below. A full
  // body gets no reporter here, because the cursor would otherwise count bytes outside the
  // requested ranges.
  ByteStreamCursor cursor(std::move(response.body), context.settings.stall_timeout,
                          full_body ? nullptr : context.reporter, diagnostics, context.read.token);
  DownloadResult<> result;
  if (multipart_response) {
    result = process_multipart(context, *response.content_type, cursor);
  } else if (full_body) {
    runtime::log::debug("patcher_download::engine::request", "Processing full-body 200 response for range request",
                        {field("range_count", context.ranges.size())});
    BodyReader reader(cursor);
    result = process_full_body(context, reader);
  } else if (context.ranges.size() > 1) {
    // Without part headers nothing tells which bytes belong to which range, so the body is not
    // read.
    result = std::unexpected(DownloadError::Multipart{"multipart response expected for multi-range request"});
  } else {
    BodyReader reader(cursor);
    // Indexing entry 0 relies on download_request having refused an empty range list.
    result = read_range(context.read, reader, context.ranges[0], 0, context.segments_by_range[0]);
  }
  // These three kinds mean the layout of the response did not fit the request, so its headers help
  // to explain them. Other errors, such as cancellation, are returned without this warning.
  if (!result && (result.error().is<DownloadError::Multipart>() || result.error().is<DownloadError::ContentRangeMismatch>() ||
                  result.error().is<DownloadError::SegmentOutOfBounds>())) {
    runtime::log::warn("patcher_download::engine::request", "HTTP response parse failed",
                       {field("request_id", context.request_id), field("url", diagnostics.url),
                        field("range_count", context.ranges.size()),
                        field("range_header", context.range_header.value_or("none")), field("status", response.status),
                        field("multipart_expected", multipart_expected), field("multipart_response", multipart_response),
                        field("content_type", response.content_type.value_or("none")),
                        field("response_headers", headers_summary), field("error", result.error().to_string())});
  }
  // Runs for failed results too, which is why download_request reports nothing itself once it has
  // called this function.
  if (context.reporter) {
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::now() - context.started);
    context.reporter->http_request_completed(elapsed, response.status == 206);
  }
  return result;
}

}  // namespace patcher_download
