#pragma once
// DownloadEngine: runs a set of range requests with bounded concurrency and
// turns each response into verified segments for the caller's sink.
//
// download_requests() blocks the calling thread and returns only after every
// request of the set has ended; segments reach the sink while it runs. The
// result is the first failure collected, if any. A set of one request runs on
// the calling thread; larger sets run their requests on the pool given.
// Decompression and digests run on the engine's own pool of
// decompress_concurrency threads, so a caller that holds threads of the
// shared pool can never starve the work it waits for. A range keeps at most
// decompress_concurrency of its frames unfinished; all frames of every engine
// take the process's one zstd context in turn.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "patcher-download/engine/limiter.hpp"
#include "patcher-download/engine/progress_reporter.hpp"
#include "patcher-download/engine/types.hpp"
#include "patcher-download/http/range_client.hpp"
#include "patcher-download/layers/decompress.hpp"
#include "patcher-download/layers/verify.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher_download {

// Reads patcher_DECOMPRESS_CONCURRENCY: unset, unparsable or 0 give 1.
std::uint64_t parse_decompress_concurrency(const char* value);

class DownloadEngine {
 public:
  DownloadEngine(std::shared_ptr<const HttpRangeClient> client, DownloadEngineSettings settings,
                 runtime::CancellationToken cancel,
                 std::shared_ptr<DownloadProgressReporterFactory> progress_factory,
                 std::shared_ptr<runtime::BlockingPool> pool, std::uint64_t decompress_concurrency,
                 std::shared_ptr<ZstdDecompressor> zstd = nullptr);  // none: the process's one

  // A second engine over the same client, settings, factory and decompressor
  // with its own limiters and request-id counter (the executor's engine).
  DownloadEngine derive(runtime::CancellationToken cancel) const;

  DownloadResult<> download_requests(std::vector<RangeRequest> requests, std::shared_ptr<SegmentSink> sink);

  std::uint64_t next_request_id() { return request_ids_->fetch_add(1); }
  const DownloadEngineSettings& settings() const { return settings_; }
  std::uint64_t decompress_concurrency() const { return decompress_concurrency_; }
  // Peak threads of the engine's decompression pool (benchmarks, tests).
  std::size_t decompress_peak_threads() const { return decompress_pool_->peak_thread_count(); }

 private:
  DownloadResult<> download_request(RangeRequest request, const std::shared_ptr<SegmentSink>& sink);

  std::shared_ptr<const HttpRangeClient> client_;
  DownloadEngineSettings settings_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<DownloadProgressReporterFactory> progress_factory_;
  std::shared_ptr<runtime::BlockingPool> pool_;
  std::uint64_t decompress_concurrency_;
  std::shared_ptr<Limiter> in_flight_;
  std::shared_ptr<Limiter> decompress_;
  std::shared_ptr<runtime::BlockingPool> decompress_pool_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_ids_;
  std::shared_ptr<ZstdDecompressor> zstd_;
};

}  // namespace patcher_download
