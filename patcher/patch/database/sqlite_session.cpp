/*
 * Ends a session's hold on its pool slot. A session with no open transaction and no interrupted
 * closure unlocks at once; otherwise release() moves slot and guard into a blocking-pool closure,
 * where clean_and_release rolls back or drops the connection. Both paths unlock before they
 * notify, so a woken waiter can find the slot free.
 */
#include "patcher/patch/database/sqlite_session.hpp"

namespace patcher::patch::database {

namespace log = runtime::log;

void SqliteSession::release() {
  // A second call, such as the destructor's after an explicit release(), holds no lock and ends
  // here.
  if (!guard_.owns_lock()) return;
  if (!busy && !in_transaction) {
    guard_.reset();
    released_->notify_one();
    return;
  }
  auto slot = std::move(slot_);
  auto guard = std::move(guard_);
  auto released = released_;
  bool was_busy = busy;
  // Detached: nobody waits for the clean-up; the slot stays locked until done.
  (void)runtime_.blocking->spawn(
      [slot = std::move(slot), guard = std::move(guard), released = std::move(released), was_busy,
       ctx = log::current()]() mutable {
        log::ContextGuard context(ctx);
        clean_and_release(std::move(slot), std::move(guard), std::move(released), was_busy);
      });
}

PatcherResult<void> transaction_control(Connection& connection, TransactionControl kind) {
  const char* sql = "BEGIN";
  if (kind == TransactionControl::Commit) sql = "COMMIT";
  if (kind == TransactionControl::Rollback) {
    // SQLite may have ended the transaction itself after an error, and ROLLBACK would then fail.
    if (connection.is_autocommit()) return {};
    sql = "ROLLBACK";
  }
  if (auto r = connection.execute_batch(sql); !r) return std::unexpected(PatcherError::Sqlite{std::move(r.error())});
  return {};
}

void clear_progress_handler(Connection& connection) {
  if (auto cleared = connection.clear_progress_handler(); !cleared) {
    log::error(kSessionTarget, "Could not remove the SQLite progress handler",
               {log::field("error", cleared.error().message)});
  }
}

void clean_and_release(std::shared_ptr<ConnectionSlot> slot, runtime::async::AsyncMutex::Guard guard,
                       std::shared_ptr<runtime::async::Notify> released, bool busy) {
  log::Span span(log::Level::Info, kSessionTarget, "clean_and_release");
  // A closure that threw leaves the connection in an unknown state, so it is retired without
  // trying a rollback.
  bool retire = busy;
  if (slot->connection) {
    Connection& connection = *slot->connection;
    clear_progress_handler(connection);
    if (!busy && !connection.is_autocommit()) {
      if (auto r = connection.execute_batch("ROLLBACK"); !r) {
        log::error(kSessionTarget, "Discarding SQLite connection after rollback failure",
                   {log::field("message", "Discarding SQLite connection after rollback failure"),
                    log::field("error", r.error().message)});
        retire = true;
      }
    }
    if (retire) {
      // The move empties the slot, which marks it retired even if close() fails. Cached statements
      // would keep the connection open, so they go first.
      auto retired = std::move(slot->connection);
      retired->clear_statement_cache();
      if (auto r = retired->close(); !r) {
        log::warn(kSessionTarget, "SQLite connection close failed during retirement",
                  {log::field("message", "SQLite connection close failed during retirement"),
                   log::field("error", r.error().message)});
      }
    }
  }
  guard.reset();
  // A retired slot serves nobody, so all waiters must look again at what is left; a usable slot
  // needs only one.
  if (retire) {
    released->notify_all();
  } else {
    released->notify_one();
  }
}

}  // namespace patcher::patch::database
