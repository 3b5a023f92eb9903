/*
 * Cancels a run whose progress has stopped and rewrites the failure that follows. Events reach
 * observe through the emitter and move the last progress time under a mutex; the task's thread
 * compares that time with the clock in check. Once check has fired, the atomic flag stays set, and
 * stalled_failure can then turn the resulting cancellation into a stall error.
 */
#include "patcher/patch/operations/watchdog.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace patcher::patch::updater {

PatcherError stalled_failure(const PatcherError& failure, std::chrono::seconds timeout) {
  // Borrowed pointers into failure, outermost context first.
  std::vector<const std::string*> contexts;
  const PatcherError* at = &failure;
  while (const auto* layer = at->get_if<PatcherError::WithContext>()) {
    contexts.push_back(&layer->context);
    at = layer->source.get();
  }
  PatcherError chain = at->is<PatcherError::Cancelled>()
                           ? PatcherError(PatcherError::PatchUpdater{{updater_error::VerifyFailed{
                                 VerifyFailureKind::RepairRequired,
                                 fmt::format("Cancelled after no progress for {} secs", timeout.count())}}})
                           : at->clone();
  // Wrapping runs from the innermost context outwards to keep the order: contexts A, B over
  // Cancelled become A, B over VerifyFailed.
  for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) chain = PatcherError::with_context(**it, std::move(chain));
  return PatcherError::with_context(fmt::format("Patch stalled: no progress for {} secs", timeout.count()),
                                    std::move(chain));
}

// The timeout counts from construction. clock_ must stay declared before last_progress_at_, whose
// initializer calls it.
StallWatchdog::StallWatchdog(std::chrono::seconds timeout, runtime::CancellationToken token, WatchdogClock clock)
    : timeout_(timeout), token_(std::move(token)), clock_(std::move(clock)), last_progress_at_(clock_()) {}

void StallWatchdog::observe(const ::patcher::events::PatchEvent& event) {
  if (!std::holds_alternative<::patcher::events::event::Progress>(event)) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  last_progress_at_ = now;
}

bool StallWatchdog::check() {
  if (timed_out_.load()) return true;
  std::chrono::steady_clock::duration elapsed{};
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    elapsed = now > last_progress_at_ ? now - last_progress_at_ : std::chrono::steady_clock::duration::zero();
  }
  if (elapsed < timeout_) return false;
  // Only the caller that flips the flag cancels the token, and the flag is set first.
  if (!timed_out_.exchange(true)) token_.cancel();
  return true;
}

StallWatchdogTask::StallWatchdogTask(std::shared_ptr<StallWatchdog> watchdog,
                                     std::shared_ptr<::patcher::events::EventEmitter> emitter,
                                     std::chrono::milliseconds period)
    : watchdog_(std::move(watchdog)) {
  std::weak_ptr<StallWatchdog> weak = watchdog_;
  registration_ = emitter->insert(::patcher::events::make_handler([weak](const ::patcher::events::PatchEvent& e) {
    if (auto w = weak.lock()) w->observe(e);
  }));
  thread_ = std::jthread([this, period](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The first check comes at once, then one per period.
    while (!watchdog_->check()) {
      // The predicate is always false, so only the period or a stop request ends the wait.
      wake_.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
    }
  });
}

StallWatchdogTask::~StallWatchdogTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::patcher::events::remove(registration_);
}

}  // namespace patcher::patch::updater
