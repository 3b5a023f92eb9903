#pragma once
// race_cancellation: runs `make_work(child)` (an awaitable factory) against a
// CancellationToken, the token first. The work gets a child of the token, so
// a cancellation reaches it at its next cancellation point; a coroutine
// cannot be dropped where it stands, so once the token fires the race waits
// for the work to drain, discards its result and reports Cancelled.
//
//  - token already cancelled: the work is never started;
//  - token cancelled while the work runs, or as it finishes: Cancelled;
//  - otherwise: the work's own value.
//
// sleep_for: an abortable sleep on the caller's executor; true when the whole
// duration passed, false as soon as the token fires (tested once more when
// the timer ends, so a cancellation at that instant still counts).

#include <chrono>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/strand.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/cancellation.hpp"

namespace runtime::async {

struct Cancelled {};

namespace detail {
template <class A>
struct AwaitableValue;
template <class T>
struct AwaitableValue<boost::asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

template <class F>
using RaceValue = typename detail::AwaitableValue<std::invoke_result_t<F&, CancellationToken>>::type;

template <class F>
boost::asio::awaitable<std::expected<RaceValue<F>, Cancelled>> race_cancellation(CancellationToken token, F make_work) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto child = token.child();
  if constexpr (std::is_void_v<RaceValue<F>>) {
    co_await make_work(child);
    if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
    co_return std::expected<void, Cancelled>{};
  } else {
    auto value = co_await make_work(child);
    if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
    co_return std::move(value);
  }
}

inline boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  // Every touch of the timer goes through one strand: the cancellation
  // callback may run on any thread.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, duration);
  auto done = std::make_shared<Completion<bool>>();
  boost::asio::post(strand, [timer, done] {
    timer->async_wait([done](const boost::system::error_code& ec) { done->set(!ec); });
  });
  bool elapsed = false;
  {
    auto on_cancel = token.on_cancel([timer, strand, done] {
      done->set(false);
      boost::asio::post(strand, [timer] { timer->cancel(); });
    });
    elapsed = co_await Completion<bool>::wait(done);
  }
  co_return elapsed && !token.is_cancelled();
}

}  // namespace runtime::async
