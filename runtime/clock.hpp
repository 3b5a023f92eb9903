#pragma once
// MonotonicClock: an injected time source for whatever measures time
// (progress estimates, time windows, holds and intervals), so that tests move
// time by hand with ManualClock instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace runtime {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Time since an arbitrary fixed start; never goes backwards.
  virtual std::chrono::nanoseconds now() const = 0;
};

// std::chrono::steady_clock. Stateless; shared by everyone.
class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
};
inline const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

// A clock that only moves when told. Thread-safe.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::nanoseconds(0)) : ns_(start.count()) {}
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace runtime
