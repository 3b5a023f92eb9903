/*
 * Sums milliseconds and bytes per pipeline step in atomics and logs them as a summary when an
 * interval has passed. A record call adds first and then runs the report check, so the call that
 * triggers a summary is normally counted in it. claim_report picks the one reporting thread by
 * compare-and-swap, and that thread drains the counters back to 0. No timer is involved: without a
 * record or report call, no summary appears.
 */
#include "patcher/patch/executor/timing/timing_summary.hpp"

#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using runtime::log::field;

// Steps 1 to 3 of the report check: true for the one caller that reports.
bool claim_report(std::atomic<std::uint64_t>& last_report, std::uint64_t interval_ms, const runtime::Clock& clock,
                  SummaryReference& reference) {
  const auto now = clock.now();
  const auto current = runtime::elapsed_ms(reference.get_or_set(now), now);
  auto last = last_report.load();
  // Another thread may already have stored a later report time than this thread's reading. With
  // last 5000 and current 4990 the unsigned difference would wrap to a huge value and report at
  // once, so it counts as 0.
  const auto since = current > last ? current - last : 0;
  if (since < interval_ms) return false;
  // Threads that read the same `last` race here. The first swap moves it on, the others find it
  // changed and return false.
  return last_report.compare_exchange_strong(last, current);
}

}  // namespace

// -1 marks the instant as unset. When the swap fails it loads the stored value into `expected`, so
// late callers return the instant the first one set.
std::chrono::nanoseconds SummaryReference::get_or_set(std::chrono::nanoseconds now) {
  std::int64_t expected = -1;
  if (ns_.compare_exchange_strong(expected, now.count())) return now;
  return std::chrono::nanoseconds(expected);
}

// For example 10485760 bytes in 500 ms are 10 MiB in half a second, which gives 20.0.
double mib_per_second(std::uint64_t bytes, std::uint64_t ms) {
  if (ms == 0) return 0.0;
  return double(bytes) / (double(ms) / 1000.0) / 1048576.0;
}

// Without a shared reference the accumulator makes its own, and its intervals then count from its
// own first report check.
ReadTiming::ReadTiming(std::uint64_t interval_ms, const runtime::Clock& clock,
                       std::shared_ptr<SummaryReference> reference)
    : interval_ms_(interval_ms),
      clock_(clock),
      reference_(reference ? std::move(reference) : std::make_shared<SummaryReference>()) {}

void ReadTiming::record(Step step, std::uint64_t ms, std::uint64_t bytes) {
  // Each step owns two neighbouring slots, milliseconds at the even index and bytes at the odd
  // one. CacheRead is step 2 and uses slots 4 and 5, which the report reads by fixed index, so a
  // reordered Step would mislabel the fields.
  const auto i = std::size_t(step) * 2;
  counters_[i].fetch_add(ms, std::memory_order_relaxed);
  counters_[i + 1].fetch_add(bytes, std::memory_order_relaxed);
  report_if_due();
}

void ReadTiming::report_if_due() {
  if (!claim_report(last_report_, interval_ms_, clock_, *reference_)) return;
  std::array<std::uint64_t, 10> old{};
  // Slots are drained one at a time while other threads may still add. No amount is lost, but a
  // record's milliseconds can land in this summary and its bytes in the next.
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = counters_[i].exchange(0);
  std::uint64_t total_ms = 0;
  for (std::size_t i = 0; i < old.size(); i += 2) total_ms += old[i];
  if (total_ms == 0) return;
  runtime::log::info("patcher::read_timing", "Read timing summary",
                     {field("interval_ms", interval_ms_), field("internal_read_ms", old[0]),
                      field("external_read_ms", old[2]), field("cache_read_ms", old[4]), field("overlay_ms", old[6]),
                      field("hash_ms", old[8]), field("internal_read_mib_s", mib_per_second(old[1], old[0])),
                      field("external_read_mib_s", mib_per_second(old[3], old[2])),
                      field("cache_read_mib_s", mib_per_second(old[5], old[4])),
                      field("overlay_mib_s", mib_per_second(old[7], old[6])),
                      field("hash_mib_s", mib_per_second(old[9], old[8]))});
}

SliceTiming::SliceTiming(std::uint64_t interval_ms, const runtime::Clock& clock,
                         std::shared_ptr<SummaryReference> reference)
    : interval_ms_(interval_ms),
      clock_(clock),
      reference_(reference ? std::move(reference) : std::make_shared<SummaryReference>()) {}

void SliceTiming::record_read(std::uint64_t ms, std::uint64_t bytes) {
  add(ReadMs, ms);
  add(ReadBytes, bytes);
  add(Slices, 1);
  report_if_due();
}
void SliceTiming::record_cache(std::uint64_t ms) { add(CacheMs, ms); report_if_due(); }
void SliceTiming::record_remove(std::uint64_t ms) { add(RemoveMs, ms); report_if_due(); }
void SliceTiming::record_hash(std::uint64_t ms) { add(HashMs, ms); report_if_due(); }
void SliceTiming::record_write(std::uint64_t ms, std::uint64_t bytes) {
  add(WriteMs, ms);
  add(WriteBytes, bytes);
  report_if_due();
}
void SliceTiming::record_update(std::uint64_t ms) { add(UpdateMs, ms); report_if_due(); }

void SliceTiming::report_if_due() {
  if (!claim_report(last_report_, interval_ms_, clock_, *reference_)) return;
  std::array<std::uint64_t, kCount> old{};
  for (std::size_t i = 0; i < kCount; ++i) old[i] = counters_[i].exchange(0);
  // Only the time counters decide whether there is anything to log; byte and slice counts are left
  // out of the sum.
  const auto total_ms = old[ReadMs] + old[CacheMs] + old[RemoveMs] + old[HashMs] + old[WriteMs] + old[UpdateMs];
  if (total_ms == 0) return;
  runtime::log::info("patcher::slice_timing", "Slice timing summary",
                     {field("interval_ms", interval_ms_), field("slices", old[Slices]), field("read_ms", old[ReadMs]),
                      field("cache_ms", old[CacheMs]), field("remove_ms", old[RemoveMs]), field("hash_ms", old[HashMs]),
                      field("write_ms", old[WriteMs]), field("update_ms", old[UpdateMs]),
                      field("read_mib_s", mib_per_second(old[ReadBytes], old[ReadMs])),
                      field("write_mib_s", mib_per_second(old[WriteBytes], old[WriteMs]))});
}

}  // namespace patcher::patch::executor
