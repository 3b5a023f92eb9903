#pragma once
// The patcher's progress reporter: turns the engine's per-request reports into
// PatchEvents on the EventEmitter. Progress is throttled to one event per MiB;
// the counters are atomics because a request's reporter is called from its
// reading task and its decompression tasks at once.

#include <atomic>
#include <memory>

#include "patcher/patch/events/download_progress.hpp"
#include "patcher/patch/events/event_emitter.hpp"

namespace patcher::events {

class DownloadProgressEventReporter final : public DownloadProgressReporter {
 public:
  static constexpr std::uint64_t kReportStep = 1048576;

  DownloadProgressEventReporter(std::shared_ptr<const EventEmitter> emitter, const DownloadRequestContext& context,
                                std::uint64_t total_bytes, std::uint64_t byte_ranges_count,
                                bool total_bytes_partial_content);

  void download_started() override;
  void http_request_started() override;
  void add_downloaded_bytes(std::uint64_t count) override;
  void set_downloaded_bytes(std::uint64_t position) override;
  void http_request_completed(std::chrono::nanoseconds elapsed, bool partial_content) override;

  std::uint64_t bytes_downloaded() const { return bytes_downloaded_.load(); }
  std::string debug_string() const;

 private:
  // Claims the step from `last_reported_bytes_` to `now` when it is at least
  // `min_step`; only the caller that wins the exchange reports it.
  void maybe_report(std::uint64_t now, std::uint64_t min_step);
  void report_http_progress(std::uint64_t bytes);

  std::shared_ptr<const EventEmitter> emitter_;
  std::uint64_t request_id_;
  std::string url_;
  std::string label_;
  std::uint64_t total_bytes_;
  std::uint8_t priority_;
  std::uint64_t byte_ranges_count_;
  bool is_stage2_;
  bool total_bytes_partial_content_;
  std::atomic<std::uint64_t> bytes_downloaded_{0};
  std::atomic<std::uint64_t> last_reported_bytes_{0};
};

class DownloadProgressEventReporterFactory final : public DownloadProgressReporterFactory {
 public:
  explicit DownloadProgressEventReporterFactory(std::shared_ptr<const EventEmitter> emitter)
      : emitter_(std::move(emitter)) {}
  std::shared_ptr<DownloadProgressReporter> create(const DownloadRequestContext& context, std::uint64_t total_bytes,
                                                   std::uint64_t byte_ranges_count,
                                                   bool total_bytes_partial_content) override;

 private:
  std::shared_ptr<const EventEmitter> emitter_;
};

}  // namespace patcher::events
