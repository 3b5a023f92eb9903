/*
 * Counts finished chunks and bytes, in total and by source, and now and then logs a progress line.
 * Any thread may record; the counters are atomics, and a compare-exchange on the last log time
 * picks the one thread that writes a line. Rates cover the time since the previous snapshot, while
 * the totals run from construction.
 */
#include "patcher/patch/executor/phases/chunk_progress.hpp"

#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

std::optional<std::string> env(const char* name) { return settings::environment_value(name); }

// Stops at 0, since totals read by racing threads can be older than the value they are compared
// with, and a wrapped difference would log a huge number.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<std::uint64_t> executor_diag_ms() {
  // The environment is read once, on the first call; changing the variables later has no effect in
  // this process.
  static const std::optional<std::uint64_t> value =
      settings::parse_interval(env("patcher_EXECUTOR_DIAG_MS"), env("patcher_EXECUTOR_DIAG"), 5000);
  return value;
}

ExecutorChunkProgress::ExecutorChunkProgress(std::uint64_t chunks_total, std::uint64_t bytes_total,
                                             std::uint64_t interval_ms, const runtime::Clock& clock)
    : chunks_total_(chunks_total), bytes_total_(bytes_total), interval_ms_(interval_ms), clock_(clock),
      start_(clock.now()) {}

void ExecutorChunkProgress::record(Kind kind, std::uint64_t chunks, std::uint64_t bytes) {
  if (chunks == 0) return;
  const auto k = std::size_t(kind);
  runs_.fetch_add(1, std::memory_order_relaxed);
  chunks_done_.fetch_add(chunks, std::memory_order_relaxed);
  bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
  // Each kind owns two neighbouring slots, chunks then bytes: kind 1 uses slots 2 and 3. The log
  // fields below rely on this order, so a change to the enum must be matched there.
  by_kind_[k * 2].fetch_add(chunks, std::memory_order_relaxed);
  by_kind_[k * 2 + 1].fetch_add(bytes, std::memory_order_relaxed);

  const std::uint64_t now_ms = runtime::elapsed_ms(start_, clock_.now());
  std::uint64_t last = last_emit_ms_.load();
  // The last log time is compared with time since start, so with an interval of 5000 a record at
  // 4999 ms stays silent and one at 5000 ms may log.
  if (minus(now_ms, last) < interval_ms_) return;
  if (!last_emit_ms_.compare_exchange_strong(last, now_ms)) return;  // another thread writes this line

  // The counters are loaded one by one while other threads may be adding, so a line can include a
  // run's chunks but not yet its bytes. The next line catches up.
  const std::uint64_t chunks_done = chunks_done_.load();
  const std::uint64_t bytes_done = bytes_done_.load();
  const std::uint64_t runs = runs_.load();
  std::array<std::uint64_t, 8> kinds{};
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = by_kind_[i].load();
  Snapshot previous;
  {
    // Reading the old snapshot and storing the new one under one lock gives each line its own
    // predecessor, even if two winners of successive intervals overlap here.
    std::lock_guard lock(snapshot_mutex_);
    previous = snapshot_;
    snapshot_ = Snapshot{chunks_done, bytes_done, runs, now_ms};
  }
  // At least 1 ms is assumed, which keeps the rates below from dividing by zero. Going from 100 to
  // 350 chunks in 5000 ms logs 50 chunks per second.
  const double seconds = double(std::max<std::uint64_t>(minus(now_ms, previous.time_ms), 1)) / 1000.0;
  const double percent = bytes_total_ == 0 ? 0.0 : double(bytes_done) / double(bytes_total_) * 100.0;
  namespace log = runtime::log;
  log::info(kExecutorDiagTarget, "Executor chunk progress",
            {log::field("interval_ms", interval_ms_), log::field("percent", percent), log::field("runs", runs),
             log::field("interval_runs", minus(runs, previous.runs)), log::field("chunks_done", chunks_done),
             log::field("chunks_total", chunks_total_), log::field("chunks_remaining", minus(chunks_total_, chunks_done)),
             log::field("bytes_done", bytes_done), log::field("bytes_total", bytes_total_),
             log::field("bytes_remaining", minus(bytes_total_, bytes_done)),
             log::field("chunks_per_s", double(minus(chunks_done, previous.chunks)) / seconds),
             log::field("mib_per_s", double(minus(bytes_done, previous.bytes)) / seconds / 1048576.0),
             log::field("downloaded_chunks", kinds[0]), log::field("downloaded_bytes", kinds[1]),
             log::field("cached_chunks", kinds[2]), log::field("cached_bytes", kinds[3]),
             log::field("internal_chunks", kinds[4]), log::field("internal_bytes", kinds[5]),
             log::field("external_chunks", kinds[6]), log::field("external_bytes", kinds[7])});
}

}  // namespace patcher::patch::executor::phases
