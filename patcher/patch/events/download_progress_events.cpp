/*
 * Translates one request's progress calls into events on a shared emitter, with debug log lines
 * for progress and completion. Byte counts arrive as increments or as absolute positions and
 * update one atomic total. They then go through maybe_report, which uses a second atomic to decide
 * whether enough has arrived since the last progress event. Completion flushes the remainder
 * before it sends the final record. The factory hands its own emitter to the reporters it creates.
 */
#include "patcher/patch/events/download_progress_events.hpp"
#include "runtime/saturating.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher::events {
namespace {
constexpr std::string_view kTarget = "patcher::patch::download_progress_events";
using runtime::log::field;

using runtime::saturating_add;
}  // namespace

// Copies what it needs out of the context, so the context may go away after construction, and
// shares ownership of the emitter for as long as the reporter lives.
DownloadProgressEventReporter::DownloadProgressEventReporter(std::shared_ptr<const EventEmitter> emitter,
                                                             const DownloadRequestContext& context,
                                                             std::uint64_t total_bytes,
                                                             std::uint64_t byte_ranges_count,
                                                             bool total_bytes_partial_content)
    : emitter_(std::move(emitter)),
      request_id_(context.request_id),
      url_(context.url),
      label_(context.label),
      total_bytes_(total_bytes),
      priority_(context.priority),
      byte_ranges_count_(byte_ranges_count),
      is_stage2_(context.is_stage2),
      total_bytes_partial_content_(total_bytes_partial_content) {}

void DownloadProgressEventReporter::download_started() {
  emitter_->emit(event::HttpRequestStarted{url_, request_id_, total_bytes_, byte_ranges_count_, priority_});
}

void DownloadProgressEventReporter::http_request_started() {
  emitter_->emit(event::HttpResponseStarted{url_, label_, request_id_, total_bytes_,
                                            static_cast<std::uint8_t>(total_bytes_partial_content_)});
}

// Steps are measured from the last reported value, not from multiples of the step. With a step of
// 1048576 and nothing reported yet, a total of 1500000 is sent and stored, and the next event
// needs at least 2548576.
void DownloadProgressEventReporter::maybe_report(std::uint64_t now, std::uint64_t min_step) {
  auto last = last_reported_bytes_.load();
  // The first test must come before the subtraction: if another task has already reported 200 and
  // this one holds 100, the unsigned difference would wrap to a huge number and pass the step
  // test.
  while (now > last && now - last >= min_step) {
    // A failed exchange loads the current value into last, so the loop tests the step again and
    // gives up if another task has claimed it.
    if (last_reported_bytes_.compare_exchange_weak(last, now)) {
      report_http_progress(now);
      return;
    }
  }
}

void DownloadProgressEventReporter::add_downloaded_bytes(std::uint64_t count) {
  if (count == 0) return;
  auto previous = bytes_downloaded_.load();
  std::uint64_t now = 0;
  // The sum is recomputed on each try because a failed exchange refreshes previous. Afterwards now
  // is the total this call itself produced, so concurrent increments are neither lost nor counted
  // twice.
  do {
    now = saturating_add(previous, count);
  } while (!bytes_downloaded_.compare_exchange_weak(previous, now));
  maybe_report(now, kReportStep);
}

// Raises the total to an absolute position. A position at or below the current total returns early
// and reports nothing, even if the total rose between the load and the exchange.
void DownloadProgressEventReporter::set_downloaded_bytes(std::uint64_t position) {
  auto current = bytes_downloaded_.load();
  do {
    if (position <= current) return;  // the count never goes down
  } while (!bytes_downloaded_.compare_exchange_weak(current, position));
  maybe_report(position, kReportStep);
}

void DownloadProgressEventReporter::report_http_progress(std::uint64_t bytes) {
  runtime::log::debug(kTarget, "HTTP progress update",
                      {field("request_id", request_id_), field("bytes_downloaded", bytes),
                       field("total_bytes", total_bytes_)});
  // The request id and the byte count each fill two neighbouring fields of the event, so the order
  // of these arguments matters.
  emitter_->emit(event::HttpProgress{url_, label_, request_id_, request_id_, bytes, bytes, total_bytes_,
                                     static_cast<std::uint8_t>(is_stage2_)});
}

void DownloadProgressEventReporter::http_request_completed(std::chrono::nanoseconds elapsed, bool partial_content) {
  // Read once, so that the flush, the log line and the completion event agree on the same total.
  const auto downloaded = bytes_downloaded_.load();
  // A step of 1 lets any unreported remainder through: 1600000 after a reported 1500000 sends one
  // more event. If the total was already reported, or is zero, nothing is sent.
  maybe_report(downloaded, 1);  // the last partial MiB always goes out before completion
  const double secs = std::chrono::duration<double>(elapsed).count();
  runtime::log::debug(kTarget, "HTTP request completed",
                      {field("request_id", request_id_), field("bytes_downloaded", downloaded),
                       field("elapsed_secs", secs), field("partial_content", partial_content)});
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives a negative count, which would turn into a huge
  // unsigned number; it is sent as 0.
  const auto ms = since_epoch.count() < 0
                      ? 0
                      : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  event::HttpRequestCompleted done;
  done.url = url_;
  done.dimension1 = done.dimension2 = done.dimension3 = done.dimension4 = done.dimension5 = "default";
  done.priority = fmt::format("{}", priority_);
  done.request_id = request_id_;
  done.timestamp_ms = ms;
  done.byte_ranges_count = byte_ranges_count_;
  done.bytes_downloaded = downloaded;
  done.elapsed_secs = secs;
  done.elapsed_secs_again = secs;
  done.partial_content = static_cast<std::uint8_t>(partial_content);
  emitter_->emit(done);
}

// The two counters are loaded separately, so while a download runs they may come from slightly
// different moments.
std::string DownloadProgressEventReporter::debug_string() const {
  return fmt::format(
      "DownloadProgressEventReporter {{ event_emitter: {}, request_id: {}, url: \"{}\", label: \"{}\", total_bytes: {}, "
      "priority: {}, byte_ranges_count: {}, is_stage2: {}, total_bytes_partial_content: {}, bytes_downloaded: {}, "
      "last_reported_bytes: {} }}",
      emitter_->debug_string(), request_id_, url_, label_, total_bytes_, priority_, byte_ranges_count_, is_stage2_,
      total_bytes_partial_content_, bytes_downloaded_.load(), last_reported_bytes_.load());
}

std::shared_ptr<DownloadProgressReporter> DownloadProgressEventReporterFactory::create(
    const DownloadRequestContext& context, std::uint64_t total_bytes, std::uint64_t byte_ranges_count,
    bool total_bytes_partial_content) {
  return std::make_shared<DownloadProgressEventReporter>(emitter_, context, total_bytes, byte_ranges_count,
                                                         total_bytes_partial_content);
}

}  // namespace patcher::events
