#pragma once
// Clock: the one time source components take, injected so that tests move
// time by hand (ManualClock). Monotonic time measures what took how long;
// Unix time in milliseconds dates what outlives the process or is compared
// with other machines (cool-down deadlines).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed start; never goes backwards.
  virtual std::chrono::nanoseconds now() const = 0;
  // Milliseconds since the Unix epoch; 0 for any time before it.
  virtual std::uint64_t unix_ms() const = 0;

  // now() in whole milliseconds.
  std::uint64_t monotonic_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

// The process's steady and system clocks. Stateless and thread-safe.
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override;
  std::uint64_t unix_ms() const override;
};

// One SystemClock shared by everyone.
const Clock& system_clock();

// A clock that only moves when told. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::nanoseconds(0)) : ns_(start.count()) {}
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  std::uint64_t unix_ms() const override { return unix_ms_.load(); }
  // Moves both times forward.
  void advance(std::chrono::nanoseconds by) {
    ns_.fetch_add(by.count());
    unix_ms_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(by).count()));
  }
  void set_unix_ms(std::uint64_t ms) { unix_ms_.store(ms); }

 private:
  std::atomic<std::int64_t> ns_;
  std::atomic<std::uint64_t> unix_ms_{0};
};

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
inline std::uint64_t elapsed_ms(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  if (to <= from) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace runtime
