#pragma once
// Notifier: blocking "something changed" signal for threads.
//
// notify() wakes every thread waiting now and also stores one wake-up (at
// most one), so a thread that checks shared state and then starts waiting
// never misses a change made in between: its wait ends at once and consumes
// the stored wake-up. Waits end early when the caller's token fires.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/cancellation.hpp"

namespace runtime::sync {

enum class WaitResult { Notified, TimedOut, Cancelled };

class Notifier {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      stored_ = true;
    }
    cv_.notify_all();
  }

  // Waits for a notify() (or takes the stored one), the token, or the deadline.
  WaitResult wait(const CancellationToken& token,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    // Registered before the lock is taken and dropped after it is released:
    // the callback takes the lock itself, runs at once for a fired token,
    // and its removal waits for a callback running on another thread.
    auto wake = token.on_cancel([this] {
      { std::lock_guard inner(mutex_); }  // a waiter between its test and its wait still hears this
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const auto seen = generation_;
    auto done = [&] { return stored_ || generation_ != seen || token.is_cancelled(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, done)) return WaitResult::TimedOut;
    } else {
      cv_.wait(lock, done);
    }
    if (stored_ || generation_ != seen) {
      stored_ = false;
      return WaitResult::Notified;
    }
    return WaitResult::Cancelled;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool stored_ = false;
};

// Sleeps for `duration` unless the token fires first (then false). A zero
// wait returns at once without looking at the token.
bool sleep_unless_cancelled(const CancellationToken& token, std::chrono::nanoseconds duration);

}  // namespace runtime::sync
