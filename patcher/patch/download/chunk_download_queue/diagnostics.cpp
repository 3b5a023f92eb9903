/*
 * Logs a snapshot of the queue's counters at a steady interval until the queue's token is
 * cancelled. The first entry is written at once, since the sleep comes at the end of each round.
 * The function blocks its thread, and its shared pointer keeps the queue alive until it returns.
 */
#include "patcher/patch/download/chunk_download_queue/diagnostics.hpp"

#include <chrono>

#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "runtime/log.hpp"
#include "runtime/sync/notifier.hpp"

namespace patcher::patch::executor::chunk_download_queue {

void run_queue_diagnostics(std::shared_ptr<ChunkDownloadQueue> queue) {
  using runtime::log::field;
  auto interval_ms = queue->config().settings.queue_diag_interval_ms;
  // An interval of 0 selects the default; it does not turn the log off, and it would otherwise
  // make the loop spin without sleeping.
  if (interval_ms == 0) interval_ms = DownloadSettings::kDefaultQueueDiagIntervalMs;
  const auto period = std::chrono::milliseconds(interval_ms);
  auto next = std::chrono::steady_clock::now();
  // The reference stays valid because `queue` is held by value for the whole call.
  const auto& token = queue->cancellation_token();
  for (;;) {
    if (token.is_cancelled()) return;
    const auto s = queue->snapshot();
    runtime::log::info(kDiagnosticsTarget, "Chunk download queue state",
                       {field("queued_uncompressed_bytes", s.queued_uncompressed_bytes),
                        field("queued_compressed_bytes", s.queued_compressed_bytes),
                        field("queued_chunk_count", s.queued_chunk_count),
                        field("pending_chunk_count", s.pending_chunk_count),
                        field("pending_uncompressed_bytes", s.pending_uncompressed_bytes),
                        field("pending_compressed_bytes", s.pending_compressed_bytes),
                        field("pending_bundle_count", s.pending_bundle_count),
                        field("downloaded_chunks", s.downloaded_chunks), field("cached_bytes", s.cached_bytes),
                        field("outstanding_requests", s.outstanding_requests),
                        field("outstanding_compressed_bytes", s.outstanding_compressed_bytes),
                        field("next_external_index", s.next_external_index),
                        field("external_total", s.external_total),
                        field("max_queue_bytes", queue->config().max_queue_bytes),
                        field("low_queue_bytes", queue->config().low_queue_bytes)});
    // Adding to the planned time rather than to the current one keeps the time spent logging from
    // shifting later ticks.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // With a period of 5000 ms and a round that ends at 12000, the tick due at 5000 runs
    // immediately and the next is due at 17000.
    if (next < now) next = now;  // a late tick is not made up with a burst
    if (!runtime::sync::sleep_unless_cancelled(token, next - now)) return;
  }
}

}  // namespace patcher::patch::executor::chunk_download_queue
