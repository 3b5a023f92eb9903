#pragma once
// SqlitePool: the fixed, ordered connection slots of one open database.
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
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/open_options.hpp"
#include "patcher/patch/database/sqlite_session.hpp"
#include "patcher/patch/database/sqlite_task.hpp"

namespace patcher::patch::database {

inline constexpr std::string_view kPoolTarget = "patcher::patch::database::sqlite_pool";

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

  std::size_t slot_count() const { return slots_.size(); }
  bool is_closed() const { return closed_.load(); }
  const PoolRuntime& runtime() const { return runtime_; }

 private:
  PoolRuntime runtime_;
  std::vector<std::shared_ptr<ConnectionSlot>> slots_;
  std::shared_ptr<runtime::async::Notify> released_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> close_finished_ = false;
};

namespace sqlite_pool {

// Opens and configures every connection of a pool (blocking).
PatcherResult<std::vector<std::unique_ptr<Connection>>> open_connection(std::filesystem::path path,
                                                                        DatabaseOpenOptions options, bool writable);

// Acquires a session and runs `body` on it as a database task.
template <class Body>
boost::asio::awaitable<body_result_t<Body>> run(SqlitePool& pool, runtime::CancellationToken token, Body body,
                                                runtime::log::Context ctx = runtime::log::current()) {
  auto span = span_context(ctx, kPoolTarget, "run");
  auto session = co_await pool.acquire(token);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto cell = make_shared_session(std::move(*session));
  auto result = co_await sqlite_task::run(std::move(cell), std::move(token), std::move(body), std::move(span));
  co_return std::move(result);
}

}  // namespace sqlite_pool
}  // namespace patcher::patch::database
