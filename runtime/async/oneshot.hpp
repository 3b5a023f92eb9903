#pragma once
// OneShot<T>: one value from one sender to one receiver. The receiver learns
// when the sender was dropped without a value (receive() gives none); the
// sender learns when the receiver is already gone (send() gives false and
// the value is dropped).
//
// Thread-safe: the two sides may live and die on different threads.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/completion.hpp"

namespace runtime::async {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    bool receiver_alive = true;
    // Holds the value, or none when the sender went without one.
    std::shared_ptr<Completion<std::optional<T>>> slot = std::make_shared<Completion<std::optional<T>>>();
  };

 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Delivers the value; false (value dropped) when the receiver is gone.
    bool send(T value) {
      auto state = std::move(state_);
      if (!state) return false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) return false;
      }
      state->slot->set(std::optional<T>(std::move(value)));
      return true;
    }

    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_alive;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (auto state = std::move(state_)) state->slot->set(std::nullopt);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Gives up waiting: a later send() reports false.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }

    // The value, or none when the sender was dropped without sending.
    // At most once per receiver.
    boost::asio::awaitable<std::optional<T>> receive() {
      auto state = state_;
      co_return co_await Completion<std::optional<T>>::wait(state->slot);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace runtime::async
