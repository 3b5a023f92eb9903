// Transactions on a real database file: commit, rollback on drop, savepoints,
// ordering of concurrent statements, the end of a transaction by SQLite.

#include <atomic>
#include <thread>

#include <boost/asio/detached.hpp>

#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

using namespace std::chrono_literals;
using runtime::CancellationToken;

// Holds one open database per test. SetUp fills the optional and TearDown closes it unless finish
// already has, so a test that stops early at an ASSERT still closes its file.
class TransactionTest : public DatabaseTest {
 protected:
  void SetUp() override { db.emplace(open_write(path)); }
  void TearDown() override {
    if (db) close(std::move(*db));
  }
  void finish() {
    close(std::move(*db));
    // Moving out of the optional leaves it engaged; the reset is what keeps TearDown from closing
    // the same database again.
    db.reset();
  }
  // Queues the coroutine without running it: it advances only while io runs, so the caller has to
  // pump. The result lands in out, which must outlive the coroutine.
  template <class T>
  void start(asio::awaitable<T> aw, std::optional<Stored<T>>& out) {
    asio::co_spawn(io, store(std::move(aw), out), asio::detached);
  }
  void pump(std::chrono::milliseconds d = 30ms) {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // the restart.
    io.restart();
    io.run_for(d);
  }
  static auto sql(std::string text) {
    return [text](Connection& c, const CancellationToken&) { return exec(c, text); };
  }
  Transaction begin() {
    auto tx = run(db->BeginTransaction());
    EXPECT_TRUE(tx) << tx.error().to_string();
    return std::move(*tx);
  }

  std::filesystem::path path = db_path();
  std::optional<PatchDatabase> db;
};

const std::string kInsert1 = "INSERT INTO files VALUES(1,'a',0,0,0,'',0,0,0,0,0)";
const std::string kInsert2 = "INSERT INTO files VALUES(2,'b',0,0,0,'',0,0,0,0,0)";

TEST_F(TransactionTest, CommitIsDurableAndVisibleToOtherConnections) {
  auto tx = begin();
  ASSERT_TRUE(run(transaction::run(tx, {}, sql(kInsert1))));
  ASSERT_TRUE(run(transaction::commit(std::move(tx))));
  // Closing first means the row is read back from the file, not through the connection that wrote
  // it.
  finish();
  EXPECT_EQ(sqlite3(path, "SELECT path FROM files"), "a");
}

TEST_F(TransactionTest, DroppingATransactionRollsItBack) {
  {
    auto tx = begin();
    ASSERT_TRUE(run(transaction::run(tx, {}, sql(kInsert1))));
  }
  auto state = run(on_pool(db->pool(), [](Connection& c) -> PatcherResult<std::int64_t> {
    // SQLite leaves autocommit mode while a transaction is open, so this tells a missing rollback
    // apart from a wrong row count.
    if (!c.is_autocommit()) return std::unexpected(PatcherError::invalid_state("still in a transaction"));
    return query(c, "SELECT count(*) FROM files");
  }));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(*state, 0);
  finish();
  EXPECT_EQ(sqlite3(path, "SELECT count(*) FROM files"), "0");
}

TEST_F(TransactionTest, SavepointsNest) {
  auto tx = begin();
  // Row 1 is written under outer_sp and row 2 under inner_sp. ROLLBACK TO undoes row 2 but leaves
  // inner_sp on the stack; releasing outer_sp then removes both and keeps row 1, so only a
  // remains.
  ASSERT_TRUE(run(transaction::run(tx, {}, sql("SAVEPOINT outer_sp; " + kInsert1 + "; SAVEPOINT inner_sp; " + kInsert2 +
                                               "; ROLLBACK TO inner_sp; RELEASE outer_sp"))));
  ASSERT_TRUE(run(transaction::commit(std::move(tx))));
  finish();
  EXPECT_EQ(sqlite3(path, "SELECT group_concat(path) FROM files"), "a");
}

TEST_F(TransactionTest, EmptyTransactionCommits) {
  auto tx = begin();
  EXPECT_TRUE(run(transaction::commit(std::move(tx))));
}

TEST_F(TransactionTest, StatementsAfterSqliteEndedTheTransactionAreRefused) {
  runtime::log::CaptureScope capture;
  auto tx = begin();
  // The SQL ends the transaction inside SQLite while tx still stands for it, which is the state
  // the rest of the test looks at.
  ASSERT_TRUE(run(transaction::run(tx, {}, sql("ROLLBACK"))));
  bool ran = false;
  auto refused = run(transaction::run(tx, {}, [&](Connection&, const CancellationToken&) -> PatcherResult<void> {
    ran = true;
    return {};
  }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid state: SQLite transaction is no longer active");
  EXPECT_FALSE(ran);
  // Unlike run, commit reports SQLite's own error, because COMMIT fails when no transaction is
  // active.
  auto committed = run(transaction::commit(std::move(tx)));
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is<PatcherError::Sqlite>());
  // The rollback after the failed commit had nothing to do.
  EXPECT_FALSE(capture.sink().contains("SQLite rollback failed after commit failure"));
}

TEST_F(TransactionTest, ConcurrentStatementsRunOneAfterAnother) {
  auto tx = begin();
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  auto body = [&](Connection&, const CancellationToken&) -> PatcherResult<void> {
    int now = ++inside;
    most = std::max(most.load(), now);
    // The sleep keeps each body open long enough for an overlap to push most to 2.
    std::this_thread::sleep_for(30ms);
    --inside;
    return {};
  };
  std::optional<Stored<PatcherResult<void>>> a, b;
  start(transaction::run(tx, {}, body), a);
  start(transaction::run(tx, {}, body), b);
  // Waits at most 100 slices of 10 ms, about a second, and stops once both results are stored.
  for (int i = 0; i < 100 && !(a && b); ++i) pump(10ms);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->value && b->value);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(TransactionTest, PooledWriteWaitsForTheOpenTransaction) {
  auto tx = begin();
  std::optional<Stored<PatcherResult<void>>> pooled;
  start(on_pool(db->pool(), [](Connection& c) { return exec(c, kInsert2); }), pooled);
  pump();
  // A result at this point would mean the pooled write got in while tx was still open.
  EXPECT_FALSE(pooled);
  ASSERT_TRUE(run(transaction::run(tx, {}, sql(kInsert1))));
  ASSERT_TRUE(run(transaction::commit(std::move(tx))));
  for (int i = 0; i < 100 && !pooled; ++i) pump(10ms);
  ASSERT_TRUE(pooled);
  EXPECT_TRUE(pooled->value);
  finish();
  EXPECT_EQ(sqlite3(path, "SELECT group_concat(path) FROM files"), "a,b");
}

}  // namespace
}  // namespace patcher::patch::database::test
