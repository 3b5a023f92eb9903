#pragma once
// SharedLoad<T>: one load whose outcome many coroutines share. The first
// caller of run() loads; callers that arrive while it loads wait for it and
// receive a copy of its outcome (a failure is just a T like any other, so it
// is shared the same way); callers that arrive after it finished receive the
// outcome at once, without loading.
//
// When the loading caller's token fires, its load is told to stop (through
// the child token it was given) and awaited; its outcome is thrown away and
// one of the waiters, if any, loads in its place with its own load function.
// A waiter whose token fires stops waiting. Every caller that gives up gets
// Cancelled; nobody is left waiting for a load that nobody runs.
//
// Thread-safe; waiters resume on their own executors. Lifetime: callers keep
// the shared state alive while they load or wait, so the SharedLoad object
// itself may be dropped (removed from a map) meanwhile.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/async/race.hpp"
#include "runtime/cancellation.hpp"

namespace runtime::async {

template <class T>
class SharedLoad {
  struct State;

 public:
  SharedLoad() : state_(std::make_shared<State>()) {}
  SharedLoad(const SharedLoad&) = delete;
  SharedLoad& operator=(const SharedLoad&) = delete;

  // `make_load(token)` returns an awaitable<T>; it runs only when this caller
  // becomes the loader.
  template <class F>
  boost::asio::awaitable<std::expected<T, Cancelled>> run(CancellationToken token, F make_load) {
    auto state = state_;
    for (;;) {
      if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
      std::shared_ptr<Completion<bool>> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (state->outcome) {
          T copy = *state->outcome;
          co_return copy;
        }
        if (state->loading) {
          waiter = std::make_shared<Completion<bool>>();
          state->waiters.push_back(waiter);
        } else {
          state->loading = true;
        }
      }
      if (!waiter) {
        auto loaded = co_await race_cancellation(token, make_load);
        std::lock_guard lock(state->mutex);
        if (loaded) state->outcome = *loaded;
        state->loading = false;
        // Everyone waiting looks again: they take the outcome, or the first
        // of them to get the lock loads in place of this caller.
        for (auto& w : state->waiters) w->set(true);
        state->waiters.clear();
        co_return loaded;
      }
      bool woken = false;
      {
        std::function<void()> on_fire = [waiter] { waiter->set(false); };
        auto on_cancel = token.on_cancel(std::move(on_fire));
        woken = co_await Completion<bool>::wait(waiter);
      }
      if (!woken) {
        std::lock_guard lock(state->mutex);
        // Still listed when the loader has not finished yet.
        for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it)
          if (*it == waiter) {
            state->waiters.erase(it);
            break;
          }
        co_return std::unexpected(Cancelled{});
      }
    }
  }

  // The outcome of a finished load, if any.
  std::optional<T> outcome() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
  }

  bool is_loading() const {
    std::lock_guard lock(state_->mutex);
    return state_->loading;
  }

 private:
  struct State {
    std::mutex mutex;
    bool loading = false;
    std::optional<T> outcome;
    std::list<std::shared_ptr<Completion<bool>>> waiters;
  };

  std::shared_ptr<State> state_;
};

}  // namespace runtime::async
