/*
 * Runs a single download attempt in three steps: check the batch and turn it into a range request,
 * let the engine stream segments through a verifying sink into the delivery state, then report the
 * result to the scheduler. AttemptFacts is filled along the way, so the caller can log details
 * even of an attempt that failed early. An error is returned to the caller, and nothing is retried
 * here.
 */
#include "patcher/patch/download/chunk_fetch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "patcher/patch/download/download_errors.hpp"
#include "patcher/patch/endpoint_groups/saturating.hpp"
#include "patcher/patch/download/chunk_download_queue/worker.hpp"
#include "runtime/log.hpp"
#include "patcher/patch/manifest/content_layout.hpp"

namespace patcher::patch::executor::chunk_fetch {
namespace {
using runtime::log::field;
namespace cdq = chunk_download_queue;

// Reinterprets a signed id as unsigned for hex output and map keys, so -1 prints as
// ffffffffffffffff.
std::uint64_t bits(std::int64_t id) { return static_cast<std::uint64_t>(id); }

// Validates the whole batch before anything is sent. `specs` and `facts` are filled as it goes, so
// after an error they may hold partial data; the caller drops the specs and keeps the facts.
PatcherResult<patcher_download::RangeRequest> build_request(const cdq::DownloadBatch& batch,
                                                            const endpoint_groups::EndpointSelection& selection,
                                                            cdq::BatchDownloadContext& context,
                                                            patcher_download::SpecMap& specs, AttemptFacts& facts) {
  if (batch.ranges.empty())
    return std::unexpected(PatcherError::invalid_state(
        fmt::format("Empty download batch ranges for bundle {:016x}", bits(batch.bundle_id))));
  if (context.chunking_version == 0)
    return std::unexpected(PatcherError::invalid_data("Invalid chunking version for download verification"));
  patcher_download::RangeRequest request;
  request.request_id = context.engine->next_request_id();
  // Recorded before the range and chunk checks, so a batch rejected by those still has a request
  // id in its facts.
  facts.request_id = request.request_id;
  for (const auto& chunk : batch.chunks)
    specs[bits(chunk.chunk_id)] = patcher_download::SegmentVerificationSpec{chunk.chunk_id, context.chunking_version};
  std::uint64_t total = 0;
  for (const auto& range : batch.ranges) {
    if (range.length == 0)
      return std::unexpected(
          PatcherError::invalid_state(fmt::format("Empty range for bundle {:016x}", bits(batch.bundle_id))));
    // The request takes inclusive ends, so a start of 100 with length 50 becomes 100 to 149. The
    // zero check above must come first, or `length - 1` would wrap.
    if (range.start > std::numeric_limits<std::uint64_t>::max() - (range.length - 1))
      return std::unexpected(PatcherError::invalid_state("Range length overflow"));
    request.ranges.push_back({range.start, range.start + (range.length - 1)});
    total = endpoint_groups::saturating_add(total, range.length);
  }
  for (const auto& chunk : batch.chunks) {
    if (chunk.range_index >= batch.ranges.size())
      return std::unexpected(PatcherError::invalid_state(
          fmt::format("Invalid range index {} for chunk {:016x}", chunk.range_index, bits(chunk.chunk_id))));
    // Has to precede the sum below, which could otherwise wrap to a small number and pass the
    // bounds check.
    if (chunk.range_offset > std::numeric_limits<std::uint64_t>::max() - chunk.compressed_size)
      return std::unexpected(PatcherError::invalid_state("Segment length overflow"));
    const auto& range = batch.ranges[chunk.range_index];
    // Offsets are relative to the range, not to the bundle. In a range of length 50, offset 30
    // with size 20 just fits, while size 21 is rejected.
    if (chunk.range_offset + chunk.compressed_size > range.length)
      return std::unexpected(PatcherError::invalid_state(fmt::format(
          "Segment {:016x} exceeds range {} length {}", bits(chunk.chunk_id), chunk.range_index, range.length)));
    request.segments.push_back({bits(chunk.chunk_id), chunk.range_index, chunk.range_offset, chunk.compressed_size,
                                chunk.uncompressed_size, true});
  }
  request.url = content_url(selection.endpoint_base_url(), bundle_path(bits(batch.bundle_id)));
  request.label = "default";
  request.priority = 1;
  request.is_stage2 = false;
  request.response_header_timeout = std::chrono::seconds(20);
  // The endpoint and URL are set only once every check has passed, so they stay empty for a
  // rejected batch.
  facts.endpoint_base_url = selection.endpoint_base_url();
  facts.url = request.url;
  facts.total_range_bytes = total;
  return request;
}
}  // namespace

// The range total can exceed the sum of the chunks. With chunks of 40 and 60 bytes in a 120-byte
// range, both delivered credit 120, but the first alone credits 40.
std::uint64_t credited_bytes(const cdq::DownloadBatch& batch, const std::set<std::int64_t>& delivered,
                             std::uint64_t total_range_bytes) {
  std::uint64_t bytes = 0;
  bool all = true;
  for (const auto& chunk : batch.chunks) {
    if (delivered.contains(chunk.chunk_id))
      bytes = endpoint_groups::saturating_add(bytes, chunk.compressed_size);
    else
      all = false;
  }
  return all ? total_range_bytes : bytes;
}

// Blocks until the engine returns. Chunks reach `delivery` during the call, so some may already be
// delivered when it ends in an error.
PatcherResult<void> fetch_batch(const cdq::DownloadBatch& batch, endpoint_groups::EndpointSelection& selection,
                                cdq::BatchDownloadContext& context,
                                const std::shared_ptr<cdq::BatchDeliveryState>& delivery, AttemptFacts& facts) {
  patcher_download::SpecMap specs;
  auto request = build_request(batch, selection, context, specs, facts);
  if (!request) {
    // Nothing was sent, so the endpoint is given back without reporting success or failure to the
    // scheduler.
    selection.release();
    return std::unexpected(std::move(request.error()));
  }
  // Safe to dereference here, as are the URL fields below, because a successful build_request has
  // set all three.
  const auto request_id = *facts.request_id;
  runtime::log::info(kFetchTarget, "Starting chunk batch download",
                     {field("request_id", request_id), field("endpoint_group_id", batch.endpoint_group_id),
                      field("endpoint_base_url", *facts.endpoint_base_url), field("url", *facts.url),
                      field("chunk_count", batch.chunks.size()), field("range_count", batch.ranges.size()),
                      field("total_range_bytes", facts.total_range_bytes),
                      field("chunking_version", context.chunking_version),
                      field("response_header_timeout_secs", 20.0)});
  const auto started = std::chrono::steady_clock::now();
  // The callback holds its own shared pointer, keeping the delivery state alive as long as the
  // sink can call it.
  auto sink = std::make_shared<patcher_download::VerifyingSegmentSink>(
      std::move(specs), context.digests,
      [delivery](const patcher_download::RangeSegment& segment, const patcher_download::SegmentBytes& bytes) {
        return cdq::deliver_segment(*delivery, segment.segment_id, bytes);
      });
  patcher_download::DownloadResult<> outcome;
  {
    runtime::log::Span span(runtime::log::Level::Debug, kFetchTarget, "download_requests",
                            {field("category", "cpu"), field("request_count", 1)});
    std::vector<patcher_download::RangeRequest> requests;
    // The request is moved away here, so the later log events read from `facts` instead.
    requests.push_back(std::move(*request));
    outcome = context.engine->download_requests(std::move(requests), sink);
  }
  PatcherResult<void> result;
  if (!outcome) result = std::unexpected(map_download_error(outcome.error()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  facts.elapsed_secs = std::chrono::duration<double>(elapsed).count();
  // A duration of practically zero counts as one second, which avoids dividing by zero. Otherwise
  // 10485760 bytes in 2 seconds gives 5.0 MiB/s.
  const double secs = facts.elapsed_secs <= 0x1p-52 ? 1.0 : facts.elapsed_secs;
  facts.throughput_mib_s = static_cast<double>(facts.total_range_bytes) / secs / 1048576.0;

  // Success is credited from what was actually delivered, read after the download has ended. An
  // error that does not count against the endpoint is not reported to the scheduler at all.
  if (result)
    context.scheduler->record_success(selection, credited_bytes(batch, delivery->delivered_copy(), facts.total_range_bytes),
                                      elapsed);
  else if (cdq::counts_against_endpoint(result.error()))
    context.scheduler->release_after_failure(selection, result.error().to_string());
  runtime::log::debug(kFetchTarget, "Finished chunk batch download",
                      {field("request_id", request_id), field("endpoint_group_id", batch.endpoint_group_id),
                       field("endpoint_base_url", *facts.endpoint_base_url), field("url", *facts.url),
                       field("chunk_count", batch.chunks.size()), field("range_count", batch.ranges.size()),
                       field("total_range_bytes", facts.total_range_bytes), field("success", result.has_value()),
                       field("elapsed_secs", facts.elapsed_secs), field("throughput_mib_s", facts.throughput_mib_s)});
  // For an error that went unreported above, this is the step that gives the endpoint back.
  selection.release();
  return result;
}

}  // namespace patcher::patch::executor::chunk_fetch
