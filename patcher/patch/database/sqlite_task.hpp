#pragma once
// The database task: runs one closure on a shared session through the
// blocking pool, cancellably, with the drain rule: once the closure has
// started, the caller hears back only after it returned.
//
// Tokens: the operation token is a child of the caller's; it is fired when the
// caller's fires and whenever the task ends or is abandoned (its coroutine
// frame destroyed while it waits). The closure and the progress handler watch
// it, so an abandoned statement is interrupted instead of running on for
// nobody; the closure still keeps its session until it returns.

#include <utility>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/log_context.hpp"
#include "patcher/patch/database/sqlite_session.hpp"

namespace patcher::patch::database {

inline constexpr std::string_view kTaskTarget = "patcher::patch::database::sqlite_task";

namespace detail {

// Fires the operation token and aborts a queued closure on every way out.
template <class Handle>
struct TaskExit {
  runtime::CancellationToken token;
  std::optional<Handle> handle;
  ~TaskExit() {
    token.cancel();
    if (handle) handle->abort();
  }
};

// Waits for a spawned or queued closure with the drain rule: a token fired
// first aborts it when it has not started, else the outcome is awaited.
template <class Handle>
boost::asio::awaitable<typename Handle::Outcome::value_type> await_task(Handle handle, runtime::CancellationToken op,
                                                                        ExecuteOptions options,
                                                                        runtime::log::Context ctx) {
  namespace log = runtime::log;
  auto cancelled_first = std::make_shared<std::atomic<bool>>(false);
  typename Handle::Outcome outcome = std::unexpected(runtime::JoinError{runtime::JoinFailureKind::Aborted, ""});
  {
    auto on_cancel = op.on_cancel([handle, cancelled_first] {
      if (!handle.is_finished()) cancelled_first->store(true);
      handle.abort();
    });
    outcome = co_await handle.join();
  }

  if (options.durable && outcome) co_return std::move(*outcome);
  if (op.is_cancelled()) {
    if (cancelled_first->load()) {
      log::ContextGuard context(ctx);
      if (!outcome && outcome.error().kind == runtime::JoinFailureKind::Panicked) {
        log::warn(kTaskTarget, "SQLite worker failed while draining cancellation",
                  {log::field("message", "SQLite worker failed while draining cancellation"),
                   log::field("error", outcome.error().description)});
      }
      log::debug(kTaskTarget, "SQLite operation cancelled and drained");
    }
    co_return std::unexpected(PatcherError::cancelled());
  }
  if (!outcome) {
    co_return std::unexpected(PatcherError::invalid_state("SQLite worker failed: " + outcome.error().description));
  }
  co_return std::move(*outcome);
}

template <class Body>
boost::asio::awaitable<body_result_t<Body>> run_task(SharedSession cell, runtime::CancellationToken caller, Body body,
                                                     ExecuteOptions options, runtime::log::Context ctx) {
  using Result = body_result_t<Body>;
  namespace log = runtime::log;
  runtime::CancellationToken op = caller.child();
  runtime::BlockingPool& blocking = *cell->session.runtime().blocking;
  using Handle = decltype(blocking.spawn(std::declval<std::move_only_function<Result()>>()));
  TaskExit<Handle> exit{op, std::nullopt};

  // The token before the lock: a fired token never starts work.
  auto guard = co_await cell->lock.lock(op);
  if (!guard) co_return std::unexpected(PatcherError::cancelled());

  Handle handle = blocking.spawn(std::move_only_function<Result()>(
      [lock = SessionLock{cell, std::move(*guard)}, op, options, body = std::move(body), ctx]() mutable -> Result {
        log::ContextGuard context(ctx);
        return execute(std::move(lock), op, options, body);
      }));
  exit.handle = handle;

  co_return co_await await_task(std::move(handle), op, options, std::move(ctx));
}

}  // namespace detail

namespace sqlite_task {

// Runs `body` (PatcherResult<T>(Connection&, const CancellationToken&)) on
// the shared session, outside any transaction requirement.
template <class Body>
boost::asio::awaitable<body_result_t<Body>> run(SharedSession cell, runtime::CancellationToken token, Body body,
                                                runtime::log::Context ctx = runtime::log::current()) {
  auto span = span_context(ctx, kTaskTarget, "run");
  auto result = co_await detail::run_task(std::move(cell), std::move(token), std::move(body), ExecuteOptions{},
                                      std::move(span));
  co_return std::move(result);
}

// As run, for a statement whose outcome is final once it ran (COMMIT).
template <class Body>
boost::asio::awaitable<body_result_t<Body>> run_durable(SharedSession cell, Body body,
                                                        runtime::log::Context ctx = runtime::log::current()) {
  auto span = span_context(ctx, kTaskTarget, "run");
  auto result = co_await detail::run_task(std::move(cell), runtime::CancellationToken{}, std::move(body),
                                      ExecuteOptions{.require_transaction = false, .durable = true}, std::move(span));
  co_return std::move(result);
}

// Runs `body` on the session of an open transaction; fails without running
// it when the transaction has ended.
template <class Body>
boost::asio::awaitable<body_result_t<Body>> run_in_transaction(SharedSession cell, runtime::CancellationToken token,
                                                               Body body,
                                                               runtime::log::Context ctx = runtime::log::current()) {
  auto span = span_context(ctx, kTaskTarget, "run_in_transaction");
  auto result = co_await detail::run_task(std::move(cell), std::move(token), std::move(body),
                                      ExecuteOptions{.require_transaction = true, .durable = false}, std::move(span));
  co_return std::move(result);
}

}  // namespace sqlite_task
}  // namespace patcher::patch::database
