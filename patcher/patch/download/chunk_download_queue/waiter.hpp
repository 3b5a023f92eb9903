#pragma once
// ChunkWaiter: where readers of one chunk wait for it. Completed exactly once
// (the first completion wins): ready, or failed with the chunk's error. The
// error is stored before the state changes, so a reader that sees "failed"
// always finds it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::executor::chunk_download_queue {

class ChunkWaiter {
 public:
  enum State : std::uint8_t { kWaiting = 0, kReady = 1, kFailed = 2 };

  // True when this call completed the waiter.
  bool complete_ready();
  bool complete_failed(const PatcherError& error);

  std::uint8_t state() const;
  bool has_error() const;
  std::optional<PatcherError> error() const;  // a clone

  // Blocks until the waiter is completed or the token fires (kWaiting then).
  std::uint8_t wait(const runtime::CancellationToken& token) const;

  // For coroutines: a registration that every completion wakes. Register,
  // then look at the state, then wait, and no completion is missed.
  runtime::async::Notify::Waiter subscribe() const { return changed_async_.register_waiter(); }

 private:
  std::atomic<std::uint8_t> completed_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint8_t state_ = kWaiting;
  std::optional<PatcherError> error_;
  mutable runtime::async::Notify changed_async_;
};

}  // namespace patcher::patch::executor::chunk_download_queue
