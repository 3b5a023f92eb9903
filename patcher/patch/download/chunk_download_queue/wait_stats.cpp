/*
 * Adds up reader waits in atomics and logs them from inside whichever record() call finds the
 * interval over. That call also resets the totals, so a summary covers the waits since the last
 * one.
 */
#include "patcher/patch/download/chunk_download_queue/wait_stats.hpp"

#include "runtime/log.hpp"

namespace patcher::patch::executor::chunk_download_queue {

ChunkWaitStats::ChunkWaitStats(std::uint64_t interval_ms, const runtime::Clock& clock)
    : interval_ms_(interval_ms), clock_(clock), last_summary_ms_(runtime::elapsed_ms({}, clock.now())) {}

void ChunkWaitStats::record(std::uint64_t wait_ms) {
  total_ms_.fetch_add(wait_ms);
  count_.fetch_add(1);
  // A failed exchange reloads `seen`, so the loop ends once this wait is stored or a longer one is
  // there.
  auto seen = max_ms_.load();
  while (wait_ms > seen && !max_ms_.compare_exchange_weak(seen, wait_ms)) {
  }

  const auto now = runtime::elapsed_ms({}, clock_.now());
  auto last = last_summary_ms_.load();
  // Tested first because `now - last` is unsigned and would wrap to a huge value.
  if (now < last || now - last < interval_ms_) return;
  if (!last_summary_ms_.compare_exchange_strong(last, now)) return;  // another completion reports
  const auto total = total_ms_.exchange(0);
  const auto count = count_.exchange(0);
  const auto longest = max_ms_.exchange(0);
  // Also keeps the average from dividing by zero.
  if (count == 0) return;
  using runtime::log::field;
  runtime::log::info(kChunkWaitTarget, "Chunk wait summary",
                     {field("interval_ms", interval_ms_), field("wait_count", count), field("wait_ms", total),
                      field("wait_max_ms", longest), field("avg_wait_ms", double(total) / double(count))});
}

}  // namespace patcher::patch::executor::chunk_download_queue
