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

// One submitted closure with its wait token and the registration that aborts
// it on cancellation. Kept outside the coroutine frames on purpose.
template <class T>
class BlockingOp {
 public:
  template <class F>
  BlockingOp(BlockingPool& pool, const CancellationToken& token, F fn)
      : wait_token_(token.child()),
        handle_(pool.spawn([fn = std::move(fn), job_token = wait_token_.child(), ctx = log::current()]() mutable {
          log::ContextGuard guard(ctx);
          return fn(job_token);
        })) {
    abort_on_cancel_.emplace(wait_token_.stop_token(), [handle = handle_] { handle.abort(); });
  }

  BlockingOp(const BlockingOp&) = delete;
  BlockingOp& operator=(const BlockingOp&) = delete;

  boost::asio::awaitable<void> done() const { return handle_.done(); }

  // Takes the outcome (the task must be done) and applies the drain rule.
  BlockingResult<T> settle() {
    auto outcome = handle_.wait();
    abort_on_cancel_.reset();
    BlockingResult<T> result = [&]() -> BlockingResult<T> {
      if (wait_token_.is_cancelled()) {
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
    }();
    wait_token_.cancel();
    return result;
  }

 private:
  CancellationToken wait_token_;
  JoinHandle<T> handle_;
  std::optional<CancellationCallback> abort_on_cancel_;
};

}  // namespace detail

template <class F>
boost::asio::awaitable<BlockingResult<detail::BlockingReturn<F>>> run_blocking(BlockingPool& pool,
                                                                               CancellationToken token, F fn) {
  using T = detail::BlockingReturn<F>;
  if (token.is_cancelled()) co_return std::unexpected(BlockingError{BlockingErrorKind::Cancelled, std::nullopt});
  auto op = std::make_shared<detail::BlockingOp<T>>(pool, token, std::move(fn));
  co_await op->done();
  co_return op->settle();
}

// The same protocol for callers on a plain thread: blocks until settled.
template <class F>
BlockingResult<detail::BlockingReturn<F>> run_blocking_sync(BlockingPool& pool, CancellationToken token, F fn) {
  using T = detail::BlockingReturn<F>;
  if (token.is_cancelled()) return std::unexpected(BlockingError{BlockingErrorKind::Cancelled, std::nullopt});
  detail::BlockingOp<T> op(pool, token, std::move(fn));
  return op.settle();
}

}  // namespace runtime
