#pragma once
// The progress-stall watchdog of a patch run: a handler notes the time of
// every Progress event, and a checker started with the run looks once a
// second how long ago that was. When the gap reaches the timeout it marks
// the run as timed out and cancels the run's token, once.
//
// StallWatchdog is the shared state and the check; StallWatchdogTask runs
// the check on a thread of its own until it fires or is stopped (its
// destructor stops and joins it). Clocks are injected so that tests drive
// the check with a manual clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::updater {

using WatchdogClock = std::function<std::chrono::steady_clock::time_point()>;

class StallWatchdog {
 public:
  StallWatchdog(std::chrono::seconds timeout, runtime::CancellationToken token, WatchdogClock clock);

  // Notes progress when the event is the Progress event.
  void observe(const ::patcher::events::PatchEvent& event);
  // One tick: fires when no progress was seen for the timeout. True when it
  // has fired (now or before).
  bool check();
  bool timed_out() const { return timed_out_.load(); }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  const std::chrono::seconds timeout_;
  runtime::CancellationToken token_;
  WatchdogClock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_progress_at_;
  std::atomic<bool> timed_out_{false};
};

// What a run that failed after its watchdog fired reports: the stall on
// top ("Patch stalled: no progress for {} secs"), then the failure's whole
// chain, whose innermost Cancelled (the watchdog's own doing) becomes the
// VerifyFailed error of kind RepairRequired that callers decide by.
PatcherError stalled_failure(const PatcherError& failure, std::chrono::seconds timeout);

// The handler registration and the ticking thread of one run.
class StallWatchdogTask {
 public:
  StallWatchdogTask(std::shared_ptr<StallWatchdog> watchdog, std::shared_ptr<::patcher::events::EventEmitter> emitter,
                    std::chrono::milliseconds period = std::chrono::seconds(1));
  ~StallWatchdogTask();  // stops the thread, then removes the handler
  StallWatchdogTask(const StallWatchdogTask&) = delete;
  StallWatchdogTask& operator=(const StallWatchdogTask&) = delete;

 private:
  std::shared_ptr<StallWatchdog> watchdog_;
  ::patcher::events::HandlerRegistration registration_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace patcher::patch::updater
