#pragma once
// Transaction: one open SQLite transaction on a session held from BEGIN to
// COMMIT or release. Destroying it without commit releases the session, and
// the release rolls the transaction back before the connection is reused.
//
// Statements of one transaction run strictly one after another, whichever
// task starts them.

#include <utility>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/sqlite_pool.hpp"

namespace patcher::patch::database {

inline constexpr std::string_view kTransactionTarget = "patcher::patch::database::transaction";

class Transaction {
 public:
  explicit Transaction(SharedSession session) : session_(std::move(session)) {}
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const SharedSession& session() const { return session_; }

 private:
  SharedSession session_;
};

namespace transaction {

// BEGIN on an acquired session.
boost::asio::awaitable<PatcherResult<Transaction>> begin(SqliteSession session,
                                                        runtime::log::Context ctx = runtime::log::current());

// Runs `body` on the transaction's session; fails with "SQLite transaction is
// no longer active" without running it when SQLite has ended the transaction.
template <class Body>
boost::asio::awaitable<body_result_t<Body>> run(const Transaction& tx, runtime::CancellationToken token, Body body,
                                                runtime::log::Context ctx = runtime::log::current()) {
  auto span = span_context(ctx, kTransactionTarget, "run");
  auto result = co_await sqlite_task::run_in_transaction(tx.session(), std::move(token), std::move(body), std::move(span));
  co_return std::move(result);
}

// COMMIT; on failure ROLLBACK and the commit's error. A COMMIT that took
// effect is reported as success, whatever happens to the waiting side.
boost::asio::awaitable<PatcherResult<void>> commit(Transaction tx);

}  // namespace transaction

namespace sqlite_pool {
boost::asio::awaitable<PatcherResult<Transaction>> begin_transaction(SqlitePool& pool,
                                                                    runtime::log::Context ctx = runtime::log::current());
}  // namespace sqlite_pool

}  // namespace patcher::patch::database
