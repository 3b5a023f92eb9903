#pragma once
// ReadTiming and SliceTiming: atomic sums of elapsed milliseconds and bytes
// per pipeline step, logged as one summary event per interval while a plan
// executes. Stages add with record_*(), which then runs the report check;
// exactly one caller reports per interval, and the sums are reset by the
// report. A period whose millisecond sums are all 0 logs nothing.
//
// One accumulator per plan execution, shared (std::shared_ptr) by the stages
// that record into it. The interval is measured from a reference instant
// that the caller may share between executions (SummaryReference, set on the
// first report check); the clock must outlive the accumulator.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/clock.hpp"

namespace patcher::patch::executor {

// The instant summary intervals are measured from, set once on first use.
class SummaryReference {
 public:
  std::chrono::nanoseconds get_or_set(std::chrono::nanoseconds now);

 private:
  std::atomic<std::int64_t> ns_{-1};
};

class ReadTiming {
 public:
  enum class Step : std::uint8_t { InternalRead, ExternalRead, CacheRead, Overlay, Hash };

  ReadTiming(std::uint64_t interval_ms, const runtime::Clock& clock, std::shared_ptr<SummaryReference> reference);
  ReadTiming(const ReadTiming&) = delete;
  ReadTiming& operator=(const ReadTiming&) = delete;

  void record(Step step, std::uint64_t ms, std::uint64_t bytes);
  // Logs "Read timing summary" (target patcher::read_timing) when due.
  void report_if_due();

 private:
  // ms and bytes for each step, in Step order.
  std::array<std::atomic<std::uint64_t>, 10> counters_{};
  std::atomic<std::uint64_t> last_report_{0};
  const std::uint64_t interval_ms_;
  const runtime::Clock& clock_;
  std::shared_ptr<SummaryReference> reference_;
};

class SliceTiming {
 public:
  SliceTiming(std::uint64_t interval_ms, const runtime::Clock& clock, std::shared_ptr<SummaryReference> reference);
  SliceTiming(const SliceTiming&) = delete;
  SliceTiming& operator=(const SliceTiming&) = delete;

  // After the slice's chunk runs were read: the time, the slice length, one slice.
  void record_read(std::uint64_t ms, std::uint64_t bytes);
  void record_cache(std::uint64_t ms);
  void record_remove(std::uint64_t ms);
  void record_hash(std::uint64_t ms);
  void record_write(std::uint64_t ms, std::uint64_t bytes);
  void record_update(std::uint64_t ms);
  // Logs "Slice timing summary" (target patcher::slice_timing) when due.
  void report_if_due();

 private:
  enum Counter : std::size_t { ReadMs, ReadBytes, CacheMs, RemoveMs, HashMs, WriteMs, WriteBytes, UpdateMs, Slices, kCount };
  void add(Counter c, std::uint64_t v) { counters_[c].fetch_add(v, std::memory_order_relaxed); }

  std::array<std::atomic<std::uint64_t>, kCount> counters_{};
  std::atomic<std::uint64_t> last_report_{0};
  const std::uint64_t interval_ms_;
  const runtime::Clock& clock_;
  std::shared_ptr<SummaryReference> reference_;
};

// MiB per second; 0.0 when no time was spent.
double mib_per_second(std::uint64_t bytes, std::uint64_t ms);

}  // namespace patcher::patch::executor
