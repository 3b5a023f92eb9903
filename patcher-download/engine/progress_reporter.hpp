/*
 * A request gets its reporter from the factory, then reports its start, its byte counts while the
 * body is read, and its completion once, on failure as well.
 */
#pragma once
// Progress reporting interfaces of the download engine. The patcher's event
// reporter implements them; the engine only calls them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace patcher_download {


struct DownloadRequestContext {
  std::string url;
  std::string label;
  std::uint64_t request_id = 0;
  bool is_stage2 = false;
  std::uint8_t priority = 0;
};

class DownloadProgressReporter {
 public:
  virtual ~DownloadProgressReporter() = default;
  virtual void download_started() = 0;
  virtual void http_request_started() = 0;
  virtual void add_downloaded_bytes(std::uint64_t count) = 0;
  virtual void set_downloaded_bytes(std::uint64_t position) = 0;
  // partial_content is true only when a response was processed and its status was 206.
  virtual void http_request_completed(std::chrono::nanoseconds elapsed, bool partial_content) = 0;
};

class DownloadProgressReporterFactory {
 public:
  virtual ~DownloadProgressReporterFactory() = default;
  // Called once per request that passes validation. A null result is allowed and leaves that
  // request unreported.
  virtual std::shared_ptr<DownloadProgressReporter> create(const DownloadRequestContext& context,
                                                           std::uint64_t total_bytes, std::uint64_t byte_ranges_count,
                                                           bool total_bytes_partial_content) = 0;
};

}  // namespace patcher_download
