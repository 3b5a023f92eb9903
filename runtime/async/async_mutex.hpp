#pragma once
// AsyncMutex: a mutual-exclusion lock for coroutines. Waiting never blocks a
// thread; the lock is handed to waiters in arrival order. Guards are owned
// values: they can be moved into a closure that runs on another thread (a
// blocking-pool task) and unlock wherever they are destroyed.
//
// Lifetime: a Guard keeps the mutex's state alive, so a guard may outlive the
// AsyncMutex object it came from; it does not keep the protected data alive.
// Copying the mutex is deleted; the object itself may not be moved while
// guards or waiters exist (it is meant to live inside a shared object).

#include <utility>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/cancellation.hpp"

namespace runtime::async {

struct LockCancelled {};

class AsyncMutex {
  struct State;

 public:
  // Proof of holding the lock; unlocks when destroyed or reset.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }

    bool owns_lock() const { return state_ != nullptr; }
    void reset() {
      if (auto s = std::move(state_)) s->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock if it is free, without waiting.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock() {
    auto state = state_;
    auto waiter = state->enqueue();
    if (!waiter) co_return Guard(state);
    co_await Completion<bool>::wait(waiter);
    co_return Guard(state);
  }

  // Waits for the lock or the token, the token first: a fired token always
  // gives LockCancelled, even when the lock became free at the same moment.
  boost::asio::awaitable<std::expected<Guard, LockCancelled>> lock(const CancellationToken& token) {
    if (token.is_cancelled()) co_return std::unexpected(LockCancelled{});
    auto state = state_;
    auto waiter = state->enqueue();
    if (waiter) {
      bool acquired = false;
      {
        std::function<void()> cancel = [waiter] { waiter->set(false); };
        auto on_cancel = token.on_cancel(std::move(cancel));
        acquired = co_await Completion<bool>::wait(waiter);
      }
      if (!acquired) co_return std::unexpected(LockCancelled{});
    }
    Guard guard(state);
    if (token.is_cancelled()) co_return std::unexpected(LockCancelled{});
    co_return guard;
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Completion<bool>>> waiters;

    // Null when the lock was taken at once; otherwise the waiter to await.
    std::shared_ptr<Completion<bool>> enqueue() {
      std::lock_guard lock(mutex);
      if (!locked) {
        locked = true;
        return nullptr;
      }
      auto waiter = std::make_shared<Completion<bool>>();
      waiters.push_back(waiter);
      return waiter;
    }

    // Hands the lock to the first waiter still waiting, else frees it.
    void unlock() {
      std::unique_lock lock(mutex);
      while (!waiters.empty()) {
        auto next = std::move(waiters.front());
        waiters.pop_front();
        if (next->set(true)) return;  // handed over; stays locked
      }
      locked = false;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace runtime::async
