#pragma once
// ChannelQueue<T>: the bounded queue and bookkeeping that both channels are
// made of (runtime/sync/channel.hpp for threads, runtime/async/channel.hpp
// for coroutines). It holds the values, the capacity, the count of live
// senders and whether the channel still takes values; each channel adds only
// its own way of waiting (condition variables, or a completion the receiving
// coroutine awaits).
//
// Every member but the constructor is called with `mutex` held; the waiting
// each channel adds uses the same mutex, so one lock guards all of it.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

enum class QueuePush { Sent, Full, Closed };

template <class T>
class ChannelQueue {
 public:
  explicit ChannelQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  std::mutex mutex;

  // Takes `value` (moved from only when Sent).
  QueuePush push(T& value) {
    if (receiver_gone_ || closed_) return QueuePush::Closed;
    if (values_.size() >= capacity_) return QueuePush::Full;
    values_.push_back(std::move(value));
    return QueuePush::Sent;
  }

  // The oldest value, if any.
  std::optional<T> pop() {
    if (values_.empty()) return std::nullopt;
    std::optional<T> value(std::move(values_.front()));
    values_.pop_front();
    return value;
  }

  bool has_values() const { return !values_.empty(); }
  bool has_room() const { return values_.size() < capacity_; }
  // Sends are refused from now on: the receiver is gone or closed the channel.
  bool refuses_sends() const { return receiver_gone_ || closed_; }
  // Nothing more will arrive: no sender is left, or the channel was closed.
  bool no_more_values() const { return senders_ == 0 || closed_; }

  void attach_sender() { ++senders_; }
  // True when this was the last sender.
  bool detach_sender() { return --senders_ == 0; }

  // Refuses further sends; queued values can still be taken.
  void close() { closed_ = true; }

  // The receiver is gone: sends are refused, and the queued values are handed
  // back so that the caller destroys them outside the lock.
  std::deque<T> drop_receiver() {
    receiver_gone_ = true;
    return std::exchange(values_, {});
  }

 private:
  std::deque<T> values_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  bool closed_ = false;
};

}  // namespace runtime
