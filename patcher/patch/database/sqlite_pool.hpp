#pragma once
// SqlitePool: the fixed, ordered connection slots of one open database.
//
// Single closures (sqlite_pool::run) wait in the pool's statement queue, in
// arrival order. A drainer holds a session and runs queued closures back to
// back on one blocking thread, so a closure that waits behind another starts
// as soon as that one returns instead of after a round trip through the
// runtime; each caller is resumed on its own executor. At most one drainer
// runs per slot; a drainer gives its session back when the queue is empty,
// after a bounded number of closures, or when a closure left the session
// inside a transaction or poisoned (its release then does the clean-up).
//
// Sessions share the slots, the released notifier and the runtime, not the
// pool, so a pool may go away while sessions are out: its destructor then
// marks it closed and closes every slot in the background on its runtime
// (each slot once its session has been given back). An explicit close()
// waits for every session instead.
//
// The pool's executor and blocking pool must outlive it and every session.

#include <utility>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/open_options.hpp"
#include "patcher/patch/database/sqlite_session.hpp"
#include "patcher/patch/database/sqlite_task.hpp"

namespace patcher::patch::database {

inline constexpr std::string_view kPoolTarget = "patcher::patch::database::sqlite_pool";

namespace detail {

// What a queued closure runs on: set by the drainer just before it runs it.
struct StatementSeat {
  SqliteSession* session = nullptr;
  const PatcherError* unavailable = nullptr;  // why there is no session
};

struct QueuedStatement {
  std::shared_ptr<runtime::detail::TaskBase> task;
  std::shared_ptr<StatementSeat> seat;
};

// The state a pool shares with its drainers, which may outlive it.
struct PoolCore {
  PoolRuntime runtime;
  std::vector<std::shared_ptr<ConnectionSlot>> slots;
  std::shared_ptr<runtime::async::Notify> released;
  std::atomic<bool> closed = false;
  std::mutex mutex;
  std::deque<QueuedStatement> queued;  // guarded by mutex
  std::size_t drainers = 0;            // guarded by mutex
};

boost::asio::awaitable<PatcherResult<SqliteSession>> acquire(PoolCore& core, runtime::CancellationToken token);

// Queues a closure and starts a drainer when fewer than one per slot run.
void enqueue(const std::shared_ptr<PoolCore>& core, QueuedStatement statement);

}  // namespace detail

class SqlitePool {
 public:
  SqlitePool(PoolRuntime runtime, std::vector<std::unique_ptr<Connection>> connections);
  ~SqlitePool();
  SqlitePool(const SqlitePool&) = delete;
  SqlitePool& operator=(const SqlitePool&) = delete;

  // A session on the lowest-numbered free slot; waits while every usable
  // slot is held. Cancelled, "SQLite pool is closed" or
  // "SQLite pool has no usable connections".
  boost::asio::awaitable<PatcherResult<SqliteSession>> acquire(runtime::CancellationToken token);

  // Marks the pool closed and closes every slot in order, waiting for the
  // session that holds it. The first error, if any.
  boost::asio::awaitable<PatcherResult<void>> close();

  std::size_t slot_count() const { return core_->slots.size(); }
  bool is_closed() const { return core_->closed.load(); }
  const PoolRuntime& runtime() const { return core_->runtime; }
  const std::shared_ptr<detail::PoolCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::PoolCore> core_;
  std::atomic<bool> close_finished_ = false;
};

namespace detail {

template <class Body>
boost::asio::awaitable<body_result_t<Body>> run_queued(std::shared_ptr<PoolCore> core, runtime::CancellationToken caller,
                                                       Body body, runtime::log::Context ctx) {
  using Result = body_result_t<Body>;
  using Handle = runtime::JoinHandle<Result>;
  runtime::CancellationToken op = caller.child();
  TaskExit<Handle> exit{op, std::nullopt};
  // A fired token never starts work.
  if (op.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  auto seat = std::make_shared<StatementSeat>();
  auto state = std::make_shared<runtime::detail::TaskState<Result>>(std::move_only_function<Result()>(
      [seat, op, body = std::move(body), ctx]() mutable -> Result {
        runtime::log::ContextGuard context(ctx);
        if (seat->session == nullptr) {
          if (seat->unavailable != nullptr) return std::unexpected(seat->unavailable->clone());
          return std::unexpected(PatcherError::invalid_state("SQLite connection is unavailable"));
        }
        return execute(*seat->session, op, ExecuteOptions{}, body);
      }));
  Handle handle(state);
  exit.handle = handle;
  enqueue(core, QueuedStatement{std::move(state), std::move(seat)});
  co_return co_await await_task(std::move(handle), op, ExecuteOptions{}, std::move(ctx));
}

}  // namespace detail

namespace sqlite_pool {

// Opens and configures every connection of a pool (blocking). Without
// `create` a missing file is not created but fails the open.
PatcherResult<std::vector<std::unique_ptr<Connection>>> open_connection(std::filesystem::path path,
                                                                        DatabaseOpenOptions options, bool writable,
                                                                        bool create = true);

// Runs `body` as a database task on the next free connection, through the
// pool's statement queue.
template <class Body>
boost::asio::awaitable<body_result_t<Body>> run(SqlitePool& pool, runtime::CancellationToken token, Body body,
                                                runtime::log::Context ctx = runtime::log::current()) {
  auto span = span_context(ctx, kPoolTarget, "run");
  auto task_span = span_context(span, kTaskTarget, "run");
  auto result = co_await detail::run_queued(pool.core(), std::move(token), std::move(body), std::move(task_span));
  co_return std::move(result);
}

}  // namespace sqlite_pool
}  // namespace patcher::patch::database
