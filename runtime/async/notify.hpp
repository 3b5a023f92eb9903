#pragma once
// Notify: wakes coroutines that wait for "something changed".
//
// Two signals:
//  - notify_one(): wakes one registered waiter; when nobody waits, one permit
//    is stored (at most one) and the next waiter to register passes at once.
//  - notify_all(): wakes every waiter registered at that moment; nothing is
//    stored.
//
// Waiting is split into register_waiter() and Waiter::wait(), so a caller can
// register first, then inspect the shared state, then wait: a signal sent in
// between is never lost. A Waiter that received a notify_one() wake-up and is
// dropped without waiting passes it on, so a wake-one is never swallowed.
//
// Lifetime: Waiters keep the shared state alive; the Notify object may go
// away while waiters exist (they are then never woken except by their token).

#include <utility>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/cancellation.hpp"

namespace runtime::async {

enum class Wake { One, All, Cancelled };

class Notify {
  struct State;

 public:
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (state_) state_->drop(it_, waited_);
    }

    // True when a signal has already reached this waiter.
    bool is_notified() const { return completion_->is_set(); }

    // Waits for a signal or the token, the token first.
    boost::asio::awaitable<Wake> wait(const CancellationToken& token) {
      if (token.is_cancelled()) {
        completion_->set(Wake::Cancelled);
        co_return Wake::Cancelled;
      }
      Wake wake;
      {
        std::function<void()> cancel = [c = completion_] { c->set(Wake::Cancelled); };
        auto on_cancel = token.on_cancel(std::move(cancel));
        wake = co_await Completion<Wake>::wait(completion_);
      }
      // A fired token wins; a wake-one received meanwhile is handed on when
      // this waiter is dropped.
      if (token.is_cancelled()) co_return Wake::Cancelled;
      waited_ = true;
      co_return wake;
    }

    // Waits for a signal without a token.
    boost::asio::awaitable<Wake> wait() {
      Wake wake = co_await Completion<Wake>::wait(completion_);
      waited_ = true;
      co_return wake;
    }

   private:
    friend class Notify;
    using Entry = std::list<std::shared_ptr<Completion<Wake>>>::iterator;
    Waiter(std::shared_ptr<State> state, std::shared_ptr<Completion<Wake>> completion, Entry it)
        : state_(std::move(state)), completion_(std::move(completion)), it_(it) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Completion<Wake>> completion_;
    Entry it_;
    bool waited_ = false;
  };

  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Waiter register_waiter() {
    auto completion = std::make_shared<Completion<Wake>>();
    std::lock_guard lock(state_->mutex);
    if (state_->permit) {
      state_->permit = false;
      completion->set(Wake::One);
    }
    auto it = state_->waiters.insert(state_->waiters.end(), completion);
    return Waiter(state_, completion, it);
  }

  void notify_one() { state_->notify_one(); }

  void notify_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& w : state_->waiters) w->set(Wake::All);
  }

  // For tests and diagnostics.
  bool has_permit() const {
    std::lock_guard lock(state_->mutex);
    return state_->permit;
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    std::list<std::shared_ptr<Completion<Wake>>> waiters;

    void notify_one() {
      std::lock_guard lock(mutex);
      notify_one_locked();
    }

    void notify_one_locked() {
      for (auto& w : waiters) {
        if (w->set(Wake::One)) return;
      }
      permit = true;
    }

    void drop(std::list<std::shared_ptr<Completion<Wake>>>::iterator it, bool waited) {
      std::lock_guard lock(mutex);
      auto completion = *it;
      waiters.erase(it);
      // A wake-one delivered to a waiter that never consumed it goes on.
      if (!waited && completion->peek() == Wake::One) notify_one_locked();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace runtime::async
