/*
 * Carries one chunk's outcome from the completing thread to blocked threads and coroutines. An
 * atomic flag picks the winning completion, the mutex guards the state and error that readers see,
 * and two notifiers then wake both kinds of reader.
 */
#include "patcher/patch/download/chunk_download_queue/waiter.hpp"
#include "runtime/sync/cancel_wake.hpp"

namespace patcher::patch::executor::chunk_download_queue {

bool ChunkWaiter::complete_ready() {
  std::uint8_t open = 0;
  if (!completed_.compare_exchange_strong(open, 1)) return false;
  {
    // Changing the state under the mutex keeps a reader from missing the notify between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    state_ = kReady;
  }
  changed_.notify_all();
  changed_async_.notify_all();
  return true;
}

bool ChunkWaiter::complete_failed(const PatcherError& error) {
  std::uint8_t open = 0;
  if (!completed_.compare_exchange_strong(open, 2)) return false;
  {
    std::lock_guard lock(mutex_);
    error_.emplace(error.clone());
    state_ = kFailed;
  }
  changed_.notify_all();
  changed_async_.notify_all();
  return true;
}

std::uint8_t ChunkWaiter::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool ChunkWaiter::has_error() const {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

std::optional<PatcherError> ChunkWaiter::error() const {
  std::lock_guard lock(mutex_);
  if (!error_) return std::nullopt;
  return error_->clone();
}

std::uint8_t ChunkWaiter::wait(const runtime::CancellationToken& token) const {
  // Declared before the lock, so it is destroyed only after the mutex is released.
  auto wake = runtime::sync::wake_on_cancel(token, mutex_, changed_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return state_ != kWaiting || token.is_cancelled(); });
  // A completion that coincides with cancellation still returns its own state.
  return state_;
}

}  // namespace patcher::patch::executor::chunk_download_queue
