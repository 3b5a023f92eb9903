/*
 * Takes a set of range requests from admission to a final result. download_requests wins permits
 * from the in-flight limiter and runs download_request once per request, either on the calling
 * thread or in runners on the pool. download_request validates the request, groups its segments by
 * range, sends it and passes a 2xx response to process_response, which reads the body. Runners
 * share one index into the request list and one slot for the first failure, and they are joined
 * before the call returns.
 */
#include "patcher-download/engine/download_engine.hpp"
#include "runtime/saturating.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "patcher-download/engine/request.hpp"
#include "runtime/log.hpp"

namespace patcher_download {
namespace {
constexpr std::string_view kEngineTarget = "patcher_download::engine::download_engine";
constexpr std::string_view kRequestTarget = "patcher_download::engine::request";
using runtime::log::field;

using runtime::saturating_add;

// Adds with saturating_add so that a set of very long ranges cannot wrap round to a small total.
std::uint64_t total_of(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const auto& r : ranges) total = saturating_add(total, r.length());
  return total;
}

// 20 s shows as 20, 2.5 s as 2.5.
std::string seconds_text(std::chrono::nanoseconds d) {
  // The fixed nine decimals keep every nanosecond and guarantee a dot in the text, so stripping
  // zeros stops there: 20.000000000 becomes "20." and then 20, not 2.
  auto text = fmt::format("{:.9f}", std::chrono::duration<double>(d).count());
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}
}  // namespace

// Accepts surrounding whitespace and one leading plus sign; after that each character must be a
// digit. " +8 " gives 8, while "8x", "-2" and "+" give 1.
std::uint64_t parse_decompress_concurrency(const char* value) {
  if (!value) return 1;
  std::string_view s(value);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // still fits and gives UINT64_MAX, but a 6 makes the quotient one smaller than v, so the
    // result is 1 and not the permit cap.
    if (v > (UINT64_MAX - d) / 10) return 1;
    v = v * 10 + d;
  }
  if (v == 0) return 1;
  // A number that fits 64 bits but exceeds the limiter's range is lowered to the cap instead of
  // being refused.
  return std::min(v, Limiter::kMaxPermits);
}

// Members are initialised in the order the class declares them. decompress_concurrency_ comes
// before the limiter and the pool that read its clamped value, so keep that order. The pool is
// capped at 1024 threads even when the limiter admits more.
DownloadEngine::DownloadEngine(std::shared_ptr<const HttpRangeClient> client, DownloadEngineSettings settings,
                               runtime::CancellationToken cancel,
                               std::shared_ptr<DownloadProgressReporterFactory> progress_factory,
                               std::shared_ptr<runtime::BlockingPool> pool, std::uint64_t decompress_concurrency,
                               std::shared_ptr<ZstdDecompressor> zstd)
    : client_(std::move(client)),
      settings_(settings),
      cancel_(std::move(cancel)),
      progress_factory_(std::move(progress_factory)),
      pool_(std::move(pool)),
      decompress_concurrency_(std::clamp<std::uint64_t>(decompress_concurrency, 1, Limiter::kMaxPermits)),
      in_flight_(Limiter::create(std::clamp<std::uint64_t>(settings.max_in_flight, 1, Limiter::kMaxPermits))),
      decompress_(Limiter::create(decompress_concurrency_)),
      decompress_pool_(std::make_shared<runtime::BlockingPool>(
          static_cast<std::size_t>(std::min<std::uint64_t>(decompress_concurrency_, 1024)))),
      request_ids_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      zstd_(std::move(zstd)) {
  // Keeps the setting equal to what in_flight_ was created with. If a 0 stayed here,
  // download_requests would compute zero runners and report success without running a larger set.
  settings_.max_in_flight = std::clamp<std::uint64_t>(settings_.max_in_flight, 1, Limiter::kMaxPermits);
}

// Goes through the constructor, so the new engine also gets its own decompression pool. Its
// request ids start again at 1 and can coincide with those of this engine.
DownloadEngine DownloadEngine::derive(runtime::CancellationToken cancel) const {
  return DownloadEngine(client_, settings_, std::move(cancel), progress_factory_, pool_, decompress_concurrency_, zstd_);
}

// An empty set succeeds at once. A failed request does not stop the others: the runners carry on
// through the list, and the error returned is the first one recorded.
DownloadResult<> DownloadEngine::download_requests(std::vector<RangeRequest> requests,
                                                   std::shared_ptr<SegmentSink> sink) {
  if (cancel_.is_cancelled()) return std::unexpected(DownloadError::Cancelled{});
  const auto request_count = requests.size();
  std::uint64_t total_bytes = 0;
  for (const auto& r : requests) total_bytes = saturating_add(total_bytes, total_of(r.ranges));
  runtime::log::debug(kEngineTarget, "Starting downloads",
                      {field("request_count", request_count), field("total_bytes", total_bytes),
                       field("max_in_flight", settings_.max_in_flight)});

  if (request_count == 1) {
    // Nothing to overlap: the request runs here instead of holding a second
    // thread while this one waits for it.
    auto permit = in_flight_->acquire(cancel_);
    if (!permit) return std::unexpected(DownloadError::Cancelled{});
    auto result = download_request(std::move(requests.front()), sink);
    permit->release();
    if (!result) {
      runtime::log::debug(kEngineTarget, "Download request failed", {field("error", result.error().to_string())});
      return result;
    }
    runtime::log::debug(kEngineTarget, "Completed downloads",
                        {field("request_count", request_count), field("total_bytes", total_bytes)});
    return {};
  }
  // Runners on the pool each hold one in-flight permit and run request after
  // request until none is left, so a set of requests holds as many pool
  // threads as it has permits. A runner per request would hand its permit
  // back before its thread is idle again, and the next request would then
  // start one more thread.
  struct Shared {
    std::vector<RangeRequest> requests;
    // Index of the next request to take. It runs past the end, because each runner draws one index
    // too many before it stops: 5 requests and 3 runners leave it at 8.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<DownloadError> failure;  // the first, in completion order
    void fail(DownloadError error) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->requests = std::move(requests);
  std::vector<runtime::JoinHandle<void>> runners;
  // With max_in_flight 8, a set of 100 requests gets at most 8 runners and a set of 3 gets at most
  // 3.
  const auto most = std::min<std::uint64_t>(settings_.max_in_flight, request_count);
  while (runners.size() < most && shared->next.load() < request_count) {
    // May block for a while, since other calls on this engine draw from the same limiter. The
    // runners already started keep working meanwhile, which is why the index is tested again
    // afterwards.
    auto permit = in_flight_->acquire(cancel_);
    if (!permit) {
      // Only stops adding runners; those already started are still joined below.
      shared->fail(DownloadError::Cancelled{});
      break;
    }
    if (shared->next.load() >= request_count) break;  // the runners took the rest meanwhile
    // Capturing the bare this pointer relies on the joins below, which keep the call, and so the
    // engine in use, waiting for each runner. The caller's log context is carried along because
    // the runner works on another thread.
    runners.push_back(pool_->spawn([this, shared, sink, request_count, permit = std::move(*permit),
                                    log = runtime::log::current()]() mutable {
      runtime::log::ContextGuard guard(log);
      // fetch_add gives each index to exactly one runner, so a request can be moved out of the
      // shared vector without a lock.
      for (auto i = shared->next.fetch_add(1); i < request_count; i = shared->next.fetch_add(1)) {
        auto result = download_request(std::move(shared->requests[i]), sink);
        if (!result) {
          runtime::log::debug(kEngineTarget, "Download request failed", {field("error", result.error().to_string())});
          shared->fail(std::move(result.error()));
        }
      }
      // Given back as soon as the runner has no more requests, without waiting for the closure to
      // be destroyed.
      permit.release();
    }));
  }
  for (auto& runner : runners) {
    // A failure here means the task itself broke down, as request errors are recorded inside the
    // runner. The loop goes on to wait for the rest, because they still use this engine.
    if (auto outcome = runner.wait(); !outcome) {
      runtime::log::debug(kEngineTarget, "Download task failed", {field("error", outcome.error().description)});
      shared->fail(DownloadError::InvalidRequest{"download task failed: " + outcome.error().description});
    }
  }
  std::optional<DownloadError> failure;
  {
    std::lock_guard lock(shared->mutex);
    failure = std::move(shared->failure);
  }
  if (failure) return std::unexpected(std::move(*failure));
  runtime::log::debug(kEngineTarget, "Completed downloads",
                      {field("request_count", request_count), field("total_bytes", total_bytes)});
  return {};
}

// Errors found before the reporter exists are returned without any report. Once the reporter has
// been told of the start, each return path must report completion exactly once: through
// completed_unprocessed here, or at the end of process_response.
DownloadResult<> DownloadEngine::download_request(RangeRequest request, const std::shared_ptr<SegmentSink>& sink) {
  const auto shown_url = HttpRangeClient::log_url(request.url);
  runtime::log::Span span(runtime::log::Level::Info, kRequestTarget, "download_request",
                          {field("category", "cpu"), field("url", shown_url)});
  // Lets the requests left in a cancelled set end quickly, before anything is sent.
  if (cancel_.is_cancelled()) return std::unexpected(DownloadError::Cancelled{});
  if (request.url.empty()) return std::unexpected(DownloadError::InvalidRequest{"URL cannot be empty"});
  if (request.ranges.empty()) return std::unexpected(DownloadError::InvalidRequest{"ranges cannot be empty"});
  // Both bounds are inclusive, so 5-5 passes as a single byte and 5-4 is refused. This comes
  // before the lengths are summed.
  for (const auto& r : request.ranges)
    if (r.end < r.start) return std::unexpected(DownloadError::InvalidRange{r.start, r.end});
  const auto total_bytes = total_of(request.ranges);
  runtime::log::debug(kRequestTarget, "Starting download request",
                      {field("url", shown_url), field("range_count", request.ranges.size()),
                       field("segment_count", request.segments.size()), field("total_bytes", total_bytes),
                       field("priority", request.priority), field("label", request.label),
                       field("is_stage2", request.is_stage2)});
  // Parallel to request.ranges: entry i holds the segments of range i and stays empty when it has
  // none.
  std::vector<std::vector<RangeSegment>> by_range(request.ranges.size());
  for (const auto& s : request.segments) {
    if (s.range_index >= request.ranges.size())
      return std::unexpected(DownloadError::InvalidRequest{
          fmt::format("segment {:016x} references range {}", s.segment_id, s.range_index)});
    by_range[s.range_index].push_back(s);
  }
  // read_range only moves forward through the body, so offsets given as 300, 0, 100 must become 0,
  // 100, 300. Segments with equal offsets keep the order of the request.
  for (auto& list : by_range)
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.range_offset < b.range_offset; });
  const auto request_id = request.request_id ? *request.request_id : request_ids_->fetch_add(1);
  span.record(field("request_id", request_id));

  // The values follow the field order of ResponseContext. The null is the reporter and the last
  // value the start time; both are set again below when a reporter is created.
  ResponseContext context{RangeReadContext{cancel_, sink, decompress_, decompress_concurrency_, decompress_pool_.get(), zstd_},
                          settings_,
                          request_id,
                          request.url,
                          request.ranges,
                          std::move(by_range),
                          HttpRangeClient::range_header_value(request.ranges),
                          nullptr,
                          std::chrono::steady_clock::now()};
  if (progress_factory_) {
    DownloadRequestContext progress{request.url, request.label, request_id, request.is_stage2,
                                                     request.priority};
    context.reporter = progress_factory_->create(progress, total_bytes, request.ranges.size(), !request.ranges.empty());
    if (context.reporter) {
      context.reporter->download_started();
      context.reporter->http_request_started();
      // Restarts the clock so that the reported time leaves out creating the reporter and the two
      // notifications.
      context.started = std::chrono::steady_clock::now();
    }
  }
  // For the paths that end before process_response. Calling it on a path that goes on to
  // process_response would report completion twice.
  auto completed_unprocessed = [&] {
    if (!context.reporter) return;
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::now() - context.started);
    context.reporter->http_request_completed(elapsed, false);
  };

  HttpRangeRequest http{request_id, request.url, request.ranges, {}};
  // This timeout concerns the response headers; stalls while reading the body fall under
  // settings.stall_timeout in process_response.
  auto response = client_->send_range_request(std::move(http), SendOptions{cancel_, request.response_header_timeout});
  if (!response) {
    completed_unprocessed();
    switch (response.error().kind) {
      case SendFailure::Kind::HeaderTimeout:
        // Dereferencing the timeout relies on HeaderTimeout being reported only for a request that
        // has one set.
        return std::unexpected(DownloadError::HttpBodyRead{fmt::format(
            "download request timed out waiting for response headers (request_id={}, url={}, timeout_secs={})",
            request_id, shown_url, seconds_text(*request.response_header_timeout))});
      case SendFailure::Kind::Cancelled:
        return std::unexpected(DownloadError::Cancelled{});
      case SendFailure::Kind::Error:
        return std::unexpected(std::move(response.error().error));
    }
  }
  if (response->status < 200 || response->status > 299) {
    completed_unprocessed();
    return std::unexpected(DownloadError::HttpStatus{response->status, request.url});
  }
  return process_response(context, std::move(*response));
}

}  // namespace patcher_download
