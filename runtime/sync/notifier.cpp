/*
 * Implements the cancellable sleep as a timed wait on a private condition variable that the
 * token's callback wakes.
 */
#include "runtime/sync/notifier.hpp"

namespace runtime::sync {

bool sleep_unless_cancelled(const CancellationToken& token, std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  if (token.is_cancelled()) return false;
  std::mutex mutex;
  std::condition_variable cv;
  auto wake = wake_on_cancel(token, mutex, cv);
  std::unique_lock lock(mutex);
  const auto until = std::chrono::steady_clock::now() + duration;
  // A timeout leaves the predicate false, so the negation reports a full sleep.
  return !cv.wait_until(lock, until, [&] { return token.is_cancelled(); });
}

}  // namespace runtime::sync
