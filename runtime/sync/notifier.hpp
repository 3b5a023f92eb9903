#pragma once
// Notifier: blocking "something changed" signal for threads.
//
// notify() wakes every thread waiting now and also stores one wake-up (at
// most one), so a thread that checks shared state and then starts waiting
// never misses a change made in between: its wait ends at once and consumes
// the stored wake-up. Waits end early when the caller's token fires.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/cancellation.hpp"
#include "runtime/sync/cancel_wake.hpp"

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
    auto wake = wake_on_cancel(token, mutex_, cv_);
    std::unique_lock lock(mutex_);
    // The stored wake-up is only taken by a waiter that finds it on arrival:
    // it belongs to a thread that checked the state before the change and
    // had not started waiting yet. A waiter woken by the change itself leaves
    // it, so such a thread still hears the change (at worst a later wait of
    // the woken one ends at once, once).
    if (stored_) {
      stored_ = false;
      return WaitResult::Notified;
    }
    const auto seen = generation_;
    ++waiting_;
    auto done = [&] { return generation_ != seen || token.is_cancelled(); };
    bool woke = true;
    if (deadline)
      woke = cv_.wait_until(lock, *deadline, done);
    else
      cv_.wait(lock, done);
    --waiting_;
    if (generation_ != seen) return WaitResult::Notified;
    return woke ? WaitResult::Cancelled : WaitResult::TimedOut;
  }

  // Threads in wait() now (diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::size_t waiting_ = 0;
  bool stored_ = false;
};

// Sleeps for `duration` unless the token fires first (then false). A zero
// wait returns at once without looking at the token.
bool sleep_unless_cancelled(const CancellationToken& token, std::chrono::nanoseconds duration);

}  // namespace runtime::sync
