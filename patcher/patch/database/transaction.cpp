/*
 * Runs BEGIN, COMMIT and ROLLBACK as database tasks on one shared session. begin_transaction
 * acquires the session, begin wraps it in the cell that the Transaction keeps, and commit consumes
 * the Transaction, so the slot is given back once the last share of the cell is gone.
 */
#include "patcher/patch/database/transaction.hpp"

namespace patcher::patch::database {

namespace log = runtime::log;

namespace {

// Captures kind by value because the closure runs later, on a blocking thread.
auto control(TransactionControl kind) {
  return [kind](Connection& connection, const runtime::CancellationToken&) -> PatcherResult<void> {
    return transaction_control(connection, kind);
  };
}

}  // namespace

namespace transaction {

boost::asio::awaitable<PatcherResult<Transaction>> begin(SqliteSession session, log::Context parent) {
  auto ctx = span_context(parent, kTransactionTarget, "begin");
  auto cell = make_shared_session(std::move(session));
  auto begun = co_await sqlite_task::run(cell, runtime::CancellationToken{}, control(TransactionControl::Begin), ctx);
  // On failure the cell's last share ends with this coroutine, which releases the session.
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  co_return Transaction(std::move(cell));
}

boost::asio::awaitable<PatcherResult<void>> commit(Transaction tx) {
  auto ctx = span_context(log::current(), kTransactionTarget, "commit");
  SharedSession cell = tx.session();
  auto committed = co_await sqlite_task::run_durable(cell, control(TransactionControl::Commit), ctx);
  if (committed) co_return PatcherResult<void>{};
  // A failed COMMIT can leave the transaction open. If its closure threw, busy is still set, so
  // execute refuses this rollback and the release retires the connection.
  auto rolled_back = co_await sqlite_task::run(cell, runtime::CancellationToken{},
                                               control(TransactionControl::Rollback), ctx);
  if (!rolled_back) {
    log::ContextGuard context(ctx);
    log::error(kTransactionTarget, "SQLite rollback failed after commit failure",
               {log::field("message", "SQLite rollback failed after commit failure"),
                log::field("error", error_text(rolled_back.error()))});
  }
  co_return std::unexpected(std::move(committed.error()));
}

}  // namespace transaction

namespace sqlite_pool {

boost::asio::awaitable<PatcherResult<Transaction>> begin_transaction(SqlitePool& pool, log::Context parent) {
  auto ctx = span_context(parent, kPoolTarget, "begin_transaction");
  // No caller can fire this fresh token, so the wait lasts while every usable slot is held.
  auto session = co_await pool.acquire(runtime::CancellationToken{});
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await transaction::begin(std::move(*session), ctx);
  co_return std::move(result);
}

}  // namespace sqlite_pool
}  // namespace patcher::patch::database
