#pragma once
// Channel<T>: a bounded multi-producer, single-consumer queue for coroutines.
// Sending never waits: try_send() reports Full or Closed at once, and the
// value is dropped then. The receiver awaits the next value.
//
// Closing: the channel is closed for the receiver once every Sender is gone
// and the values already sent were received (recv() then gives none); it is
// closed for senders once the Receiver is gone (try_send() gives Closed).
//
// Lifetime: Senders and the Receiver share the state; either side may go
// first. Thread-safe: any thread may send; the receiver is one coroutine.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/channel_queue.hpp"

namespace runtime::async {

using TrySend = QueuePush;

template <class T>
class Channel {
  struct State : ChannelQueue<T> {
    using ChannelQueue<T>::ChannelQueue;
    std::shared_ptr<Completion<bool>> waiter;  // the receiver, while it waits

    // Takes the waiter to wake outside the lock.
    std::shared_ptr<Completion<bool>> take_waiter() { return std::exchange(waiter, nullptr); }
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Gives up this handle; the last one closes the channel for the receiver.
    void reset() {
      if (!state_) return;
      std::shared_ptr<Completion<bool>> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->detach_sender()) wake = state_->take_waiter();
      }
      if (wake) wake->set(true);
      state_.reset();
    }

    TrySend try_send(T value) const {
      std::shared_ptr<Completion<bool>> wake;
      {
        std::lock_guard lock(state_->mutex);
        const auto pushed = state_->push(value);
        if (pushed != TrySend::Sent) return pushed;
        wake = state_->take_waiter();
      }
      if (wake) wake->set(true);
      return TrySend::Sent;
    }

    bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->refuses_sends();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->attach_sender();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> dropped;  // destroyed outside the lock
      std::lock_guard lock(state_->mutex);
      dropped = state_->drop_receiver();
    }

    // The next value, or none once every sender is gone and nothing is left.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto state = state_;
      for (;;) {
        std::shared_ptr<Completion<bool>> waiter;
        {
          std::lock_guard lock(state->mutex);
          if (auto value = state->pop()) co_return value;
          if (state->no_more_values()) co_return std::nullopt;
          waiter = std::make_shared<Completion<bool>>();
          state->waiter = waiter;
        }
        co_await Completion<bool>::wait(waiter);
      }
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace runtime::async
