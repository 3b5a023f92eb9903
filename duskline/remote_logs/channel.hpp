#pragma once
// RemoteLogChannel: the bounded queue between the capture layer (any logging
// thread) and the upload worker. Offering never waits; a full or closed
// channel drops the record. Shared by the layer and the worker (shared_ptr).
//
// The worker learns of new records through an optional waker, called when a
// record lands in an empty channel and when the channel closes.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "duskline/remote_logs/record.hpp"

namespace duskline::remote_logs {

class RemoteLogChannel {
 public:
  static constexpr std::size_t kCapacity = 2048;

  explicit RemoteLogChannel(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  RemoteLogChannel(const RemoteLogChannel&) = delete;
  RemoteLogChannel& operator=(const RemoteLogChannel&) = delete;

  bool offer(RemoteLogRecord record);
  std::optional<RemoteLogRecord> try_receive();
  // Read without the lock; may be slightly stale.
  std::size_t free_slots() const { return capacity_ - size_.load(std::memory_order_relaxed); }
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

  // The sending side is gone: no more records are accepted.
  void close();
  bool closed_and_empty() const;

  void set_waker(std::function<void()> waker);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RemoteLogRecord> queue_;
  std::atomic<std::size_t> size_{0};
  bool closed_ = false;
  std::function<void()> waker_;
};

}  // namespace duskline::remote_logs
