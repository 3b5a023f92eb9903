#pragma once
// A bounded multi-producer, single-consumer channel for threads.
//
// Senders are copyable handles; the channel closes for the receiver when the
// last sender is gone (or close() is called), after the values already sent
// have been received. The receiver is one handle; when it is gone, every
// waiting and later send fails and hands nothing over. Values from one sender
// arrive in the order they were sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel_queue.hpp"

namespace runtime::sync {

enum class SendStatus { Sent, Closed, TimedOut };

template <class T>
class Channel {
  struct State : ChannelQueue<T> {
    using ChannelQueue<T>::ChannelQueue;
    std::condition_variable not_full;
    std::condition_variable not_empty;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    void reset() {
      if (auto state = std::move(state_)) {
        std::lock_guard lock(state->mutex);
        if (state->detach_sender()) state->not_empty.notify_all();
      }
    }
    explicit operator bool() const { return state_ != nullptr; }

    // Waits while the channel is full; false (the value dropped) when the
    // channel is closed.
    bool send(T value) { return send_until(value, std::nullopt) == SendStatus::Sent; }

    // As send, but gives up at the deadline and leaves `value` with the caller.
    SendStatus send_until(T& value, std::optional<std::chrono::steady_clock::time_point> deadline) {
      if (!state_) return SendStatus::Closed;
      std::unique_lock lock(state_->mutex);
      auto ready = [&] { return state_->refuses_sends() || state_->has_room(); };
      if (deadline) {
        if (!state_->not_full.wait_until(lock, *deadline, ready)) return SendStatus::TimedOut;
      } else {
        state_->not_full.wait(lock, ready);
      }
      if (state_->push(value) != QueuePush::Sent) return SendStatus::Closed;
      // Notified once the lock is let go, so the receiver does not wake only
      // to wait for it.
      lock.unlock();
      state_->not_empty.notify_one();
      return SendStatus::Sent;
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->attach_sender();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next value; none once the channel is closed and empty.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->not_empty.wait(lock, [&] { return state_->has_values() || state_->no_more_values(); });
      auto value = state_->pop();
      lock.unlock();
      if (value) state_->not_full.notify_one();
      return value;
    }

    // Refuses further sends; values already queued can still be received.
    void close() {
      std::lock_guard lock(state_->mutex);
      state_->close();
      state_->not_full.notify_all();
      state_->not_empty.notify_all();
    }

    void reset() {
      if (auto state = std::move(state_)) {
        std::deque<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(state->mutex);
        dropped = state->drop_receiver();
        state->not_full.notify_all();
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace runtime::sync
