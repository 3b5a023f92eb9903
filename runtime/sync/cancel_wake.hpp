#pragma once
// The one way a blocking wait on a condition variable hears cancellation.

#include <condition_variable>
#include <mutex>

#include "runtime/cancellation.hpp"

namespace runtime::sync {

// Wakes every thread waiting on `cv` under `mutex` when `token` fires, for as
// long as the returned callback lives. Create it before taking `mutex` and
// drop it after releasing it: the callback takes `mutex` itself (so a waiter
// between its test of the token and its wait still hears the wake-up), runs
// at once on this thread for a token that has already fired, and its removal
// waits for a callback running on another thread. The waiter's predicate
// must test `token.is_cancelled()`.
[[nodiscard]] inline CancellationCallback wake_on_cancel(const CancellationToken& token, std::mutex& mutex,
                                                         std::condition_variable& cv) {
  return token.on_cancel([&mutex, &cv] {
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  });
}

}  // namespace runtime::sync
