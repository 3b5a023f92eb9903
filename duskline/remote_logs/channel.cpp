#include "duskline/remote_logs/channel.hpp"

namespace duskline::remote_logs {

bool RemoteLogChannel::offer(RemoteLogRecord record) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    if (queue_.empty()) wake = waker_;
    queue_.push_back(std::move(record));
    size_.store(queue_.size(), std::memory_order_relaxed);
  }
  if (wake) wake();
  return true;
}

std::optional<RemoteLogRecord> RemoteLogChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto r = std::move(queue_.front());
  queue_.pop_front();
  size_.store(queue_.size(), std::memory_order_relaxed);
  return r;
}

void RemoteLogChannel::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

bool RemoteLogChannel::closed_and_empty() const {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

void RemoteLogChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace duskline::remote_logs
