#pragma once
// MonotonicClock: the time source of the executor's progress, watchdogs and
// timing summaries, injected so tests can move time by hand (ManualClock).

#include <atomic>
#include <chrono>

namespace patcher::patch::executor {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed start; never goes backwards.
  virtual std::chrono::nanoseconds now() const = 0;
};

// std::chrono::steady_clock. Stateless; shared by everyone.
const MonotonicClock& steady_clock();

// A clock that only moves when told. Thread-safe.
class ManualClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
inline std::uint64_t elapsed_ms(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  if (to <= from) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace patcher::patch::executor
