// The pool, sessions and database tasks over a real database file:
// cancellation with the drain, release clean-up, waiting for slots, close.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "patcher/patch/database/sqlite_session.hpp"
#include "patcher/tests/database_test_support.hpp"

namespace patcher::patch::database::test {
namespace {

using namespace std::chrono_literals;
using runtime::CancellationToken;

// `open_write` gives a pool with a single slot, and many tests rely on it: holding one session
// makes every other statement wait, and a later statement gets the same connection.
class SessionTest : public DatabaseTest {
 protected:
  void SetUp() override { db.emplace(open_write(db_path())); }
  // `db` is an optional so that it can be filled in SetUp and moved out here, as closing consumes
  // the database.
  void TearDown() override {
    if (db) close(std::move(*db));
  }
  SqlitePool& pool() { return db->pool(); }

  // Starts `aw` in the background; `done` is set with its result.
  template <class T>
  void start(asio::awaitable<T> aw, std::optional<Stored<T>>& out) {
    // The coroutine keeps a reference to `out`, so the caller's optional must outlive it. Nothing
    // proceeds until `pump` or `run` drives `io`.
    asio::co_spawn(io, store(std::move(aw), out), asio::detached);
  }
  void pump(std::chrono::milliseconds d = 30ms) {
    // An io_context that ran out of work stays stopped, and `run_for` would return at once without
    // this restart.
    io.restart();
    io.run_for(d);
  }

  std::optional<PatchDatabase> db;
};

// The recursion has no limit, so the count never yields a row and only an interrupt can end the
// statement.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_F(SessionTest, CancelledLongStatementDrainsBeforeReporting) {
  runtime::log::CaptureScope capture;
  CancellationToken token;
  // The flags cross threads: the closure sets them on a pool thread while the canceller polls the
  // first. `statement_error` can be a plain string because it is read only after the drained call
  // has returned.
  std::atomic<bool> statement_started = false;
  std::atomic<bool> statement_stopped = false;
  std::string statement_error;
  // The token fires once the statement runs: fired earlier, the call would
  // rightly run nothing, which another test covers.
  std::thread canceller([&] {
    while (!statement_started.load()) std::this_thread::sleep_for(1ms);
    // The flag is set just before the query begins, so this pause lets the token fire inside the
    // running statement.
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // The closure returns 0, a success, but the fired token replaces that value with a cancellation.
  auto result = run(sqlite_pool::run(pool(), token, [&](Connection& c, const CancellationToken&) -> PatcherResult<int> {
    statement_started = true;
    auto v = query_int64(c, kEndless);
    statement_error = v ? "" : v.error().message;
    std::this_thread::sleep_for(20ms);  // work after the interrupt still delays the report
    statement_stopped = true;
    return 0;
  }));
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PatcherError::Cancelled>());
  // This holds only if the call waited for the closure to finish, including the 20 ms after the
  // interrupt, rather than returning when the token fired.
  EXPECT_TRUE(statement_stopped.load());
  // The text is SQLite's own for an interrupted statement, which shows that the query was stopped
  // and did not fail otherwise.
  EXPECT_EQ(statement_error, "interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(capture.sink().contains("SQLite operation cancelled and drained"));

  // The connection is free and healthy at once.
  auto next = run(on_pool(pool(), [](Connection& c) { return query(c, "SELECT 41 + 1"); }));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(*next, 42);
}

TEST_F(SessionTest, TokenFiredBeforeTheCallRunsNothing) {
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto result = run(sqlite_pool::run(pool(), token, [&](Connection&, const CancellationToken&) -> PatcherResult<int> {
    ran = true;
    return 1;
  }));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PatcherError::Cancelled>());
  EXPECT_FALSE(ran);
}

TEST_F(SessionTest, TokenFiredAfterTheWorkStillReportsCancelled) {
  CancellationToken token;
  // The token fires after the insert has succeeded but before the closure returns, so the caller
  // loses the result and not the write.
  auto result = run(sqlite_pool::run(pool(), token, [&](Connection& c, const CancellationToken&) {
    auto r = exec(c, "INSERT INTO files VALUES(5,'p',0,0,0,'',0,0,0,0,0)");
    token.cancel();
    return r;
  }));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<PatcherError::Cancelled>());
  // Outside a transaction the write has happened all the same.
  auto count = run(on_pool(pool(), [](Connection& c) { return query(c, "SELECT count(*) FROM files"); }));
  // A failed count turns into -1, which cannot be mistaken for an empty table.
  EXPECT_EQ(count.value_or(-1), 1);
}

TEST_F(SessionTest, SessionLeftInsideATransactionIsRolledBackOnRelease) {
  // The closure succeeds with its transaction still open, and the session goes back to the pool in
  // that state.
  ASSERT_TRUE(run(on_pool(pool(), [](Connection& c) {
    return exec(c, "BEGIN; INSERT INTO files VALUES(1,'a',0,0,0,'',0,0,0,0,0)");
  })));
  auto state = run(on_pool(pool(), [](Connection& c) -> PatcherResult<std::int64_t> {
    // SQLite leaves autocommit mode at BEGIN and returns to it at commit or rollback, so this
    // detects a transaction carried over. The count of 0 then shows that the insert was undone.
    if (!c.is_autocommit()) return std::unexpected(PatcherError::invalid_state("still in a transaction"));
    return query(c, "SELECT count(*) FROM files");
  }));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(*state, 0);
}

TEST_F(SessionTest, ThrowingClosurePoisonsAndRetiresTheConnection) {
  runtime::log::CaptureScope capture;
  auto result = run(sqlite_pool::run(pool(), {}, [](Connection&, const CancellationToken&) -> PatcherResult<int> {
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("Invalid state: SQLite worker failed: ")) << result.error().to_string();
  // Retirement runs in the background; the single slot is then gone for good.
  PatcherResult<std::int64_t> next = std::unexpected(PatcherError::cancelled());
  // A try may still come back cancelled while the retirement is under way, so the loop ends only
  // on a different error or after 100 tries.
  for (int i = 0; i < 100; ++i) {
    next = run(on_pool(pool(), [](Connection& c) { return query(c, "SELECT 1"); }));
    if (!next && next.error().to_string() != "Operation cancelled") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(), "Invalid state: SQLite pool has no usable connections");
}

TEST_F(SessionTest, PoisonedSessionRefusesTheNextClosure) {
  auto session = run(pool().acquire({}));
  ASSERT_TRUE(session);
  // The shared cell keeps one session across several tasks. Its state therefore carries over from
  // the first closure to the second, instead of ending with a release.
  auto cell = make_shared_session(std::move(*session));
  auto first = run(sqlite_task::run(cell, {}, [](Connection&, const CancellationToken&) -> PatcherResult<int> {
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(first);
  // The second closure would return 1, so an error here means that the session itself refused.
  auto second = run(sqlite_task::run(cell, {}, [](Connection&, const CancellationToken&) -> PatcherResult<int> {
    return 1;
  }));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Invalid state: SQLite session was interrupted by a panic");
}

TEST_F(SessionTest, WaitersAreServedAsTheSlotComesBack) {
  auto held = run(pool().acquire({}));
  ASSERT_TRUE(held);
  std::optional<Stored<PatcherResult<std::int64_t>>> waiting;
  start(on_pool(pool(), [](Connection& c) { return query(c, "SELECT 7"); }), waiting);
  pump();
  EXPECT_FALSE(waiting) << "must wait while the only slot is held";

  CancellationToken token;
  std::optional<Stored<PatcherResult<std::int64_t>>> cancelled;
  // This second waiter queues behind the first and is cancelled while it has no slot. It must end
  // with `held` still out, and without disturbing the first waiter.
  start(on_pool(pool(), [](Connection& c) { return query(c, "SELECT 8"); }, token), cancelled);
  pump();
  token.cancel();
  pump();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->value.error().is<PatcherError::Cancelled>());

  held->release();
  // The waiter's statement runs on a pool thread, which a loaded machine may
  // start late.
  for (int i = 0; i < 500 && !waiting; ++i) pump(10ms);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->value.value_or(-1), 7);
}

// No slot ever comes back after a retirement. If only one waiter were woken, the other would wait
// forever.
TEST_F(SessionTest, RetiredConnectionWakesEveryWaiter) {
  auto session = run(pool().acquire({}));
  ASSERT_TRUE(session);
  auto cell = make_shared_session(std::move(*session));
  (void)run(sqlite_task::run(cell, {}, [](Connection&, const CancellationToken&) -> PatcherResult<int> {
    throw std::runtime_error("boom");
  }));
  std::optional<Stored<PatcherResult<std::int64_t>>> a, b;
  start(on_pool(pool(), [](Connection& c) { return query(c, "SELECT 1"); }), a);
  start(on_pool(pool(), [](Connection& c) { return query(c, "SELECT 2"); }), b);
  pump();
  // The poisoned session still occupies the slot while the cell lives, so both calls are waiting
  // and have not failed yet.
  EXPECT_FALSE(a || b);
  cell.reset();  // release: the poisoned connection is retired
  for (int i = 0; i < 100 && !(a && b); ++i) pump(10ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value.error().to_string(), "Invalid state: SQLite pool has no usable connections");
  EXPECT_EQ(b->value.error().to_string(), "Invalid state: SQLite pool has no usable connections");
}

TEST_F(SessionTest, CloseWaitsForSessionsAndRefusesNewOnes) {
  auto held = run(pool().acquire({}));
  ASSERT_TRUE(held);
  std::optional<Stored<PatcherResult<void>>> closed;
  // The close runs in the background because it cannot finish while `held` is out; `run` would
  // loop here without end.
  start(pool().close(), closed);
  pump();
  EXPECT_FALSE(closed);
  // With the close pending, a new request is refused at once instead of joining the queue.
  auto refused = run(pool().acquire({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid state: SQLite pool is closed");
  held->release();
  for (int i = 0; i < 100 && !closed; ++i) pump(10ms);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->value);
  // A second close finds every slot empty.
  EXPECT_TRUE(run(pool().close()));
}

TEST_F(SessionTest, QueuedStatementsRunBackToBackWithoutTheRuntime) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false, release_first = false;
  std::vector<int> order;
  // `n` is captured by value because the inner closure runs after this call has returned; the
  // shared state is captured by reference and lives in the test body.
  auto statement = [&](int n) {
    return on_pool(pool(), [&, n](Connection& c) {
      std::unique_lock lock(mutex);
      if (n == 1) {
        first_started = true;
        changed.notify_all();
        // Statement 1 keeps the only connection busy so that 2 and 3 queue up behind it. The wait
        // gives up the mutex meanwhile, and its limit keeps a broken run from hanging.
        changed.wait_for(lock, 10s, [&] { return release_first; });
      }
      // The number is recorded before the query runs, so three entries show that all three
      // closures were entered in order, not that their results have arrived.
      order.push_back(n);
      changed.notify_all();
      // The lock is dropped before the query so that the test thread can check `order` without
      // waiting for SQLite.
      lock.unlock();
      return query(c, "SELECT " + std::to_string(n));
    });
  };
  std::optional<Stored<PatcherResult<std::int64_t>>> a, b, c;
  start(statement(1), a);
  start(statement(2), b);
  start(statement(3), c);
  // The mutex is taken only after each pump, never during it, since the closure needs it to report
  // its start.
  for (int i = 0; i < 1000; ++i) {
    pump(10ms);
    std::lock_guard lock(mutex);
    if (first_started) break;
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(first_started);
    release_first = true;
    changed.notify_all();
    // The runtime is not run meanwhile: the thread that ran the first
    // statement takes up the queued ones itself.
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  // The results reach the optionals through `io`, so it has to run again once the statements are
  // done.
  for (int i = 0; i < 1000 && !(a && b && c); ++i) pump(10ms);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->value.value_or(-1), 1);
  EXPECT_EQ(b->value.value_or(-1), 2);
  EXPECT_EQ(c->value.value_or(-1), 3);
}

TEST_F(SessionTest, QueuedStatementAfterOneLeftInsideATransactionSeesItRolledBack) {
  std::optional<Stored<PatcherResult<void>>> left_open;
  std::optional<Stored<PatcherResult<std::int64_t>>> next;
  // Both statements are queued before `io` runs, so the second can follow on the same connection
  // with no return to the runtime in between. The rollback has to happen on that path too.
  start(on_pool(pool(), [](Connection& c) { return exec(c, "BEGIN; INSERT INTO files VALUES(1,'a',0,0,0,'',0,0,0,0,0)"); }),
        left_open);
  start(on_pool(pool(), [](Connection& c) -> PatcherResult<std::int64_t> {
          if (!c.is_autocommit()) return std::unexpected(PatcherError::invalid_state("still in a transaction"));
          return query(c, "SELECT count(*) FROM files");
        }),
        next);
  for (int i = 0; i < 1000 && !(left_open && next); ++i) pump(10ms);
  ASSERT_TRUE(left_open && next);
  ASSERT_TRUE(next->value) << next->value.error().to_string();
  EXPECT_EQ(*next->value, 0);
}

// `durable` decides both expectations: whether the value survives the token, and whether a
// progress handler is installed that could interrupt the work.
struct DurableCase {
  const char* name;
  bool durable;
  bool expect_success;
  bool expect_handler;
};

TEST_F(SessionTest, DurableOutcomeSurvivesATokenFiredMeanwhile) {
  const std::vector<DurableCase> cases = {
      {"ordinary statement", false, false, true},
      {"commit", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's cell is gone by now, which gives the single slot back for this one.
    auto session = run(pool().acquire({}));
    ASSERT_TRUE(session);
    auto cell = make_shared_session(std::move(*session));
    // Nobody else shares the cell yet, so the lock must be free.
    auto guard = cell->lock.try_lock();
    ASSERT_TRUE(guard);
    CancellationToken token;
    bool had_handler = false;
    auto body = [&](Connection& conn, const CancellationToken&) -> PatcherResult<int> {
      had_handler = conn.has_progress_handler();
      token.cancel();  // e.g. the waiting side was abandoned
      return 1;
    };
    // `execute` is called directly on the test thread, with no coroutine or pool thread involved.
    // It takes the cell and its lock together. With the token fired inside the body, the ordinary
    // case loses the value 1 and the durable case keeps it.
    auto result = execute(SessionLock{cell, std::move(*guard)}, token, {.require_transaction = false, .durable = c.durable},
                          body);
    EXPECT_EQ(result.has_value(), c.expect_success);
    EXPECT_EQ(had_handler, c.expect_handler);
  }
}

// Removing the progress handler from a connection that can no longer take
// the call is logged and changes nothing else.
TEST(SessionProgressHandler, RemovalFromAClosedConnectionIsLogged) {
  runtime::log::CaptureScope capture;
  auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error().message;
  Connection& connection = **opened;
  // The first round, on an open connection, shows that a normal removal logs nothing.
  connection.set_progress_handler(CancellationToken{});
  clear_progress_handler(connection);
  EXPECT_FALSE(capture.sink().contains("Could not remove the SQLite progress handler"));
  EXPECT_FALSE(connection.has_progress_handler());

  // A handler is set again so that there is one to remove after the close.
  connection.set_progress_handler(CancellationToken{});
  ASSERT_TRUE(connection.close());
  clear_progress_handler(connection);
  auto logged = capture.sink().find("Could not remove the SQLite progress handler");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, runtime::log::Level::Error);
  // SQLite answers a call on the closed connection with its misuse code, and the log carries the
  // text for that code.
  EXPECT_EQ(logged[0].field_value("error"), std::string(sqlite3_errstr(SQLITE_MISUSE)));
  // The connection's own record of the handler is cleared even though the call failed.
  EXPECT_FALSE(connection.has_progress_handler());
}

}  // namespace
}  // namespace patcher::patch::database::test
