#pragma once
// SqliteSession: the exclusive use of one pool slot, from acquire to release,
// and the blocking-side runner of one closure on it.
//
// Ownership: a slot is shared by the pool and the session that holds its lock.
// A session sits in a SessionCell (the "shared session") behind an async
// mutex; a running closure holds a SessionLock, i.e. a share of the cell plus
// its lock, so the session is released only after the last holder, a still
// running closure included, has let go.
//
// Release never waits: a clean session unlocks its slot at once; a session
// left inside a transaction, or whose closure ended abnormally, hands its slot
// to clean_and_release on the blocking pool (rollback, or retirement).

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "patcher/patch/database/sqlite_connection.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::database {

inline constexpr std::string_view kSessionTarget = "patcher::patch::database::sqlite_session";

// One pool slot: a lock around an optional connection. Empty means retired.
struct ConnectionSlot {
  runtime::async::AsyncMutex lock;
  std::unique_ptr<Connection> connection;  // guarded by `lock`
};

// Where the pool's background and blocking work runs.
struct PoolRuntime {
  boost::asio::any_io_executor executor;
  runtime::BlockingPool* blocking = nullptr;
};

class SqliteSession {
 public:
  SqliteSession(PoolRuntime runtime, std::shared_ptr<runtime::async::Notify> released,
                std::shared_ptr<ConnectionSlot> slot, runtime::async::AsyncMutex::Guard guard)
      : runtime_(std::move(runtime)), released_(std::move(released)), slot_(std::move(slot)), guard_(std::move(guard)) {}
  SqliteSession(SqliteSession&& other) noexcept = default;
  SqliteSession& operator=(SqliteSession&&) = delete;
  SqliteSession(const SqliteSession&) = delete;
  ~SqliteSession() { release(); }

  // Gives the slot back (see the file comment). Idempotent.
  void release();

  Connection* connection() const { return slot_ ? slot_->connection.get() : nullptr; }
  const PoolRuntime& runtime() const { return runtime_; }

  bool in_transaction = false;
  bool busy = false;

 private:
  PoolRuntime runtime_;
  std::shared_ptr<runtime::async::Notify> released_;
  std::shared_ptr<ConnectionSlot> slot_;
  runtime::async::AsyncMutex::Guard guard_;
};

struct SessionCell {
  explicit SessionCell(SqliteSession s) : session(std::move(s)) {}
  runtime::async::AsyncMutex lock;
  SqliteSession session;
};
using SharedSession = std::shared_ptr<SessionCell>;

// The owned lock of a shared session. `cell` is declared first so the lock is
// released before the share of the cell.
struct SessionLock {
  SharedSession cell;
  runtime::async::AsyncMutex::Guard guard;
  SqliteSession& session() const { return cell->session; }
};

inline SharedSession make_shared_session(SqliteSession session) {
  return std::make_shared<SessionCell>(std::move(session));
}

enum class TransactionControl { Begin, Commit, Rollback };

// Executes BEGIN / COMMIT / ROLLBACK; ROLLBACK does nothing in autocommit mode.
PatcherResult<void> transaction_control(Connection& connection, TransactionControl kind);

// Removes the cancellation progress handler; a connection that can no longer
// take the call is logged ("Could not remove the SQLite progress handler")
// and otherwise ignored.
void clear_progress_handler(Connection& connection);

// The release work of a session that was inside a transaction or whose last
// closure ended abnormally; runs on the blocking pool and never fails.
void clean_and_release(std::shared_ptr<ConnectionSlot> slot, runtime::async::AsyncMutex::Guard guard,
                       std::shared_ptr<runtime::async::Notify> released, bool busy);

// How sqlite_session::execute treats a closure.
struct ExecuteOptions {
  bool require_transaction = false;
  // The closure's outcome is final once it ran (a COMMIT): no progress
  // handler, and a token fired meanwhile does not turn it into Cancelled.
  bool durable = false;
};

template <class R>
struct is_patcher_result : std::false_type {};
template <class T>
struct is_patcher_result<PatcherResult<T>> : std::true_type {
  using value_type = T;
};

template <class Body>
using body_result_t = std::invoke_result_t<Body&, Connection&, const runtime::CancellationToken&>;

// Runs `body` on the session, on a blocking-pool thread. A body that throws
// leaves the session poisoned (busy stays set) and the exception propagates.
template <class Body>
body_result_t<Body> execute(SqliteSession& session, const runtime::CancellationToken& token, ExecuteOptions options,
                            Body& body) {
  using Result = body_result_t<Body>;
  runtime::log::Span span(runtime::log::Level::Info, kSessionTarget, "execute");
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  if (session.busy) return std::unexpected(PatcherError::invalid_state("SQLite session was interrupted by a panic"));
  session.busy = true;
  Connection* connection = session.connection();
  if (connection == nullptr) return std::unexpected(PatcherError::invalid_state("SQLite connection is unavailable"));
  if (options.require_transaction && connection->is_autocommit()) {
    session.busy = false;
    return std::unexpected(PatcherError::invalid_state("SQLite transaction is no longer active"));
  }
  if (!options.durable) connection->set_progress_handler(token);
  Result outcome = body(*connection, token);
  clear_progress_handler(*connection);
  session.in_transaction = !connection->is_autocommit();
  session.busy = false;
  if (!options.durable && token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return outcome;
}

// As above, on the session of a held lock, which is released afterwards.
template <class Body>
body_result_t<Body> execute(SessionLock lock, const runtime::CancellationToken& token, ExecuteOptions options,
                            Body& body) {
  return execute(lock.session(), token, options, body);
}

}  // namespace patcher::patch::database
