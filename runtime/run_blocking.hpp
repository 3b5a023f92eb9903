#pragma once
// run_blocking: runs `fn(job_token)` on a BlockingPool under a cancellation
// token, with the drain rule: once the caller's token is cancelled the wait
// does not return while the closure is still running. It cancels the job
// token (which the closure reads at its checkpoints), aborts the task if it
// has not started, waits for it to finish, discards its result and only then
// reports Cancelled. A cancellation visible when the job completes wins over
// its result.
//
// Tokens: wait token = child of the caller's token; job token = child of the
// wait token. Cancelling either never cancels the caller's token.
//
// The closure runs inside the caller's log context, so its events nest under
// the caller's current span.

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"

namespace runtime {

enum class BlockingErrorKind { Cancelled, JoinFailed };

struct BlockingError {
  BlockingErrorKind kind;
  // For JoinFailed: the failure. For Cancelled: a join failure seen while
  // draining (the task was aborted before it started, or it threw), if any.
  std::optional<JoinError> join_failure;
};

template <class T>
using BlockingResult = std::expected<T, BlockingError>;

namespace detail {

template <class F>
using BlockingReturn = std::invoke_result_t<F&, CancellationToken>;

template <class F>
auto spawn_with_context(BlockingPool& pool, F fn, CancellationToken job_token) {
  return pool.spawn([fn = std::move(fn), job_token = std::move(job_token), ctx = log::current()]() mutable {
    log::ContextGuard guard(ctx);
    return fn(job_token);
  });
}

template <class T>
BlockingResult<T> settle(const CancellationToken& wait_token, std::expected<T, JoinError> outcome) {
  if (wait_token.is_cancelled()) {
    std::optional<JoinError> failure;
    if (!outcome) failure = std::move(outcome.error());
    return std::unexpected(BlockingError{BlockingErrorKind::Cancelled, std::move(failure)});
  }
  if (!outcome) return std::unexpected(BlockingError{BlockingErrorKind::JoinFailed, std::move(outcome.error())});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<BlockingResult<detail::BlockingReturn<F>>> run_blocking(BlockingPool& pool,
                                                                               CancellationToken token, F fn) {
  using T = detail::BlockingReturn<F>;
  if (token.is_cancelled()) co_return std::unexpected(BlockingError{BlockingErrorKind::Cancelled, std::nullopt});
  CancellationToken wait_token = token.child();
  auto handle = detail::spawn_with_context(pool, std::move(fn), wait_token.child());
  std::expected<T, JoinError> outcome = std::unexpected(JoinError{JoinFailureKind::Aborted, ""});
  {
    auto abort_on_cancel = wait_token.on_cancel([handle] { handle.abort(); });
    outcome = co_await handle.join();
  }
  auto result = detail::settle<T>(wait_token, std::move(outcome));
  wait_token.cancel();
  co_return result;
}

// The same protocol for callers on a plain thread: blocks until settled.
template <class F>
BlockingResult<detail::BlockingReturn<F>> run_blocking_sync(BlockingPool& pool, CancellationToken token, F fn) {
  using T = detail::BlockingReturn<F>;
  if (token.is_cancelled()) return std::unexpected(BlockingError{BlockingErrorKind::Cancelled, std::nullopt});
  CancellationToken wait_token = token.child();
  auto handle = detail::spawn_with_context(pool, std::move(fn), wait_token.child());
  std::expected<T, JoinError> outcome = std::unexpected(JoinError{JoinFailureKind::Aborted, ""});
  {
    auto abort_on_cancel = wait_token.on_cancel([handle] { handle.abort(); });
    outcome = handle.wait();
  }
  auto result = detail::settle<T>(wait_token, std::move(outcome));
  wait_token.cancel();
  return result;
}

}  // namespace runtime
