/*
 * Shares a fixed set of SQLite connections among coroutines. Each connection sits in a slot with a
 * lock: acquire gives a free slot to one session, while enqueue puts closures in a queue that
 * drainers empty on the blocking pool, taking their sessions through the same acquire. Closing
 * sets the closed flag, wakes the waiters and then empties each slot once its lock is free; an
 * emptied slot stays in the list and counts as retired. The functions at the end open, configure,
 * check and, for a new file, initialise the connections a pool is built from.
 */
#include "patcher/patch/database/sqlite_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "patcher/patch/database/schema.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::database {

namespace log = runtime::log;
using runtime::async::Wake;

namespace {

// Closes every slot in order, each once its session has been given back.
boost::asio::awaitable<PatcherResult<void>> close_slots(std::vector<std::shared_ptr<ConnectionSlot>> slots,
                                                        runtime::BlockingPool& blocking) {
  // A failure does not stop the loop: the remaining slots are still closed, and the first error is
  // the one returned.
  std::optional<PatcherError> first;
  for (auto& slot : slots) {
    auto guard = co_await slot->lock.lock();
    auto handle = blocking.spawn([slot, guard = std::move(guard)]() mutable -> PatcherResult<void> {
      // Moving the connection out is what retires the slot, since acquire skips a slot without
      // one. The lock can therefore be released before the close itself, which may take a while.
      auto connection = std::move(slot->connection);
      guard.reset();
      if (!connection) return {};
      connection->clear_statement_cache();
      if (auto r = connection->close(); !r) return std::unexpected(PatcherError::Sqlite{std::move(r.error())});
      return {};
    });
    auto outcome = co_await handle.join();
    if (first) continue;
    if (!outcome) {
      first.emplace(PatcherError::invalid_state("SQLite close worker failed: " + outcome.error().description));
    } else if (!*outcome) {
      first.emplace(std::move(outcome->error()));
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return PatcherResult<void>{};
}

boost::asio::awaitable<void> close_after_owner_drop(std::vector<std::shared_ptr<ConnectionSlot>> slots,
                                                    runtime::BlockingPool& blocking) {
  // Nobody awaits this coroutine, so the log is the one place where a failure can show.
  auto result = co_await close_slots(std::move(slots), blocking);
  if (!result) {
    log::error(kPoolTarget, "SQLite pool close failed after owner drop",
               {log::field("message", "SQLite pool close failed after owner drop"),
                log::field("error", error_text(result.error()))});
  }
}

}  // namespace

namespace detail {
namespace {

// Closures one drainer runs before it gives its session back, so that
// sessions taken directly (transactions) get their turn under a steady load.
constexpr std::size_t kStatementsPerHold = 64;

// Runs on a blocking thread with either a session or, when none could be had, the error. In the
// second case the closures run all the same, so each can report the failure to its caller. With
// 150 queued, one drainer and no arrivals, the holds take 64, 64 and 22.
void run_batch(PoolCore& core, SqliteSession* session, const PatcherError* unavailable) {
  for (std::size_t n = 0; n < kStatementsPerHold; ++n) {
    QueuedStatement next;
    {
      // Held just to take one statement, so callers can go on queueing while a closure runs.
      std::lock_guard lock(core.mutex);
      if (core.queued.empty()) return;
      next = std::move(core.queued.front());
      core.queued.pop_front();
    }
    next.seat->session = session;
    next.seat->unavailable = unavailable;
    next.task->run();  // an abandoned closure was aborted and returns at once
    // A session left inside a transaction or poisoned is released first, so
    // its clean-up runs before anything else uses the connection.
    if (session != nullptr && (session->busy || session->in_transaction)) return;
  }
}

void abort_queued(PoolCore& core) {
  std::deque<QueuedStatement> dropped;
  {
    std::lock_guard lock(core.mutex);
    // Swapped out under the lock and aborted outside it, so nothing an abort sets off runs with
    // the mutex held.
    dropped.swap(core.queued);
  }
  for (auto& s : dropped) s.task->abort();
}

boost::asio::awaitable<void> drain(std::shared_ptr<PoolCore> core) {
  for (;;) {
    {
      // Uses a token of its own, since the session serves closures of many callers and one of them
      // cancelling must not stop the rest.
      auto session = co_await acquire(*core, runtime::CancellationToken{});
      std::optional<PatcherError> unavailable;
      SqliteSession* held = nullptr;
      if (session) {
        // held and failure point at locals of this scope. They stay valid because the batch is
        // joined before the scope ends.
        held = &*session;
      } else {
        unavailable.emplace(std::move(session.error()));
      }
      const PatcherError* failure = unavailable ? &*unavailable : nullptr;
      auto batch = core->runtime.blocking->spawn([core, held, failure] { run_batch(*core, held, failure); });
      auto ran = co_await batch.join();
      if (!ran) abort_queued(*core);  // the blocking pool is shutting down
    }  // the session goes back here
    {
      std::lock_guard lock(core->mutex);
      // The empty test and the decrement share one lock with enqueue's push. A new statement is
      // therefore either seen here or finds the lower count and starts a drainer; apart, it could
      // be left queued with nobody to run it.
      if (core->queued.empty()) {
        --core->drainers;
        co_return;
      }
    }
    // Let a waiter woken by the release take the slot first.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

}  // namespace

void enqueue(const std::shared_ptr<PoolCore>& core, QueuedStatement statement) {
  bool start = false;
  {
    std::lock_guard lock(core->mutex);
    core->queued.push_back(std::move(statement));
    // One drainer per slot at most, as more would just wait for sessions. With two slots and two
    // drainers at work, a third statement is only queued. The minimum of 1 lets a pool without
    // slots still answer with an error.
    if (core->drainers < std::max<std::size_t>(1, core->slots.size())) {
      ++core->drainers;
      start = true;
    }
  }
  // The drainer gets its own shared_ptr to the core, so it can finish after the pool object is
  // gone.
  if (start) ::runtime::async::co_spawn(core->runtime.executor, drain(core), boost::asio::detached);
}

boost::asio::awaitable<PatcherResult<SqliteSession>> acquire(PoolCore& core, runtime::CancellationToken token) {
  for (;;) {
    // Register before scanning, so a release during the scan is not lost.
    auto waiter = core.released->register_waiter();
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    if (core.closed.load()) co_return std::unexpected(PatcherError::invalid_state("SQLite pool is closed"));
    std::size_t retired = 0;
    for (auto& slot : core.slots) {
      auto guard = slot->lock.try_lock();
      if (!guard) continue;
      // The lock was free but the connection has been closed: count the slot and look further.
      if (!slot->connection) {
        guard->reset();
        ++retired;
        continue;
      }
      co_return SqliteSession(core.runtime, core.released, slot, std::move(*guard));
    }
    // Waiting would be endless once every slot is retired. A locked slot is not counted, because
    // its session may still come back. A pool with no slots fails here at once (0 == 0).
    if (retired == core.slots.size()) {
      co_return std::unexpected(PatcherError::invalid_state("SQLite pool has no usable connections"));
    }
    // Waking promises nothing: another coroutine may have taken the slot, so the loop registers
    // and scans again.
    if (co_await waiter.wait(token) == Wake::Cancelled) co_return std::unexpected(PatcherError::cancelled());
  }
}

}  // namespace detail

SqlitePool::SqlitePool(PoolRuntime runtime, std::vector<std::unique_ptr<Connection>> connections)
    : core_(std::make_shared<detail::PoolCore>()) {
  core_->runtime = std::move(runtime);
  core_->released = std::make_shared<runtime::async::Notify>();
  for (auto& c : connections) {
    auto slot = std::make_shared<ConnectionSlot>();
    slot->connection = std::move(c);
    core_->slots.push_back(std::move(slot));
  }
}

SqlitePool::~SqlitePool() {
  // Nothing to do for a moved-from pool or one that close() has already dealt with.
  if (!core_ || close_finished_.load()) return;
  // The flag comes before the wake-up, so that woken waiters find the pool closed instead of going
  // back to sleep.
  core_->closed.store(true);
  core_->released->notify_all();
  auto slots = core_->slots;
  if (slots.empty()) return;
  ::runtime::async::co_spawn(core_->runtime.executor, close_after_owner_drop(std::move(slots), *core_->runtime.blocking),
                        boost::asio::detached);
}

boost::asio::awaitable<PatcherResult<SqliteSession>> SqlitePool::acquire(runtime::CancellationToken token) {
  auto result = co_await detail::acquire(*core_, std::move(token));
  co_return std::move(result);
}

boost::asio::awaitable<PatcherResult<void>> SqlitePool::close() {
  auto ctx = span_context(log::current(), kPoolTarget, "close");
  // From here new acquires fail and queued closures are run with that error, while sessions
  // already handed out keep their slot until they release it.
  core_->closed.store(true);
  core_->released->notify_all();
  auto snapshot = core_->slots;
  auto result = co_await close_slots(std::move(snapshot), *core_->runtime.blocking);
  // Set whatever the result, so the destructor does not start a second close.
  close_finished_.store(true);
  co_return result;
}

namespace sqlite_pool {
namespace {

PatcherError sqlite(SqliteError e) { return PatcherError::Sqlite{std::move(e)}; }

PatcherResult<void> initialise(Connection& connection) {
  auto fail = [&](PatcherError e) -> PatcherResult<void> {
    // Some SQLite errors end the transaction by themselves, and a ROLLBACK would then fail;
    // autocommit tells whether one is still open.
    if (!connection.is_autocommit()) (void)connection.execute_batch("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  if (auto r = connection.execute_batch("BEGIN DEFERRED"); !r) return std::unexpected(sqlite(std::move(r.error())));
  if (auto r = connection.execute_batch(schema::kCreateTables); !r) return fail(sqlite(std::move(r.error())));
  {
    auto stmt = connection.prepare(schema::kCountOtherMigrations);
    if (!stmt) return fail(sqlite(std::move(stmt.error())));
    if (auto b = stmt->bind(1, std::string(schema::kMigrationVersion)); !b) return fail(sqlite(std::move(b.error())));
    auto row = stmt->step();
    if (!row) return fail(sqlite(std::move(row.error())));
    auto count = stmt->column_int64(0);
    if (!count) return fail(sqlite(std::move(count.error())));
    // A recorded version other than this one means the tables may have another shape, so the file
    // is left unchanged.
    if (*count != 0) return fail(PatcherError::invalid_data("Unknown local metadata migration"));
  }
  {
    auto stmt = connection.prepare(schema::kInsertMigration);
    if (!stmt) return fail(sqlite(std::move(stmt.error())));
    if (auto b = stmt->bind(1, std::string(schema::kMigrationVersion)); !b) return fail(sqlite(std::move(b.error())));
    if (auto e = stmt->execute(); !e) return fail(sqlite(std::move(e.error())));
  }
  // The id is part of the same transaction as the tables. If any step fails the file keeps id 0,
  // and the next writable open starts over.
  if (auto r = set_pragma_int(connection, "application_id", schema::kApplicationId); !r) {
    return fail(sqlite(std::move(r.error())));
  }
  if (auto r = connection.execute_batch("COMMIT"); !r) return fail(sqlite(std::move(r.error())));
  return {};
}

PatcherResult<void> run_checks(Connection& connection) {
  // The argument stops the check at the first problem; a sound file gives the single row "ok". A
  // missing row or a NULL counts as failure too.
  auto stmt = connection.prepare("PRAGMA integrity_check(1)");
  if (!stmt) return std::unexpected(sqlite(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite(std::move(row.error())));
  std::string verdict = *row ? stmt->column_text_or_null(0).value_or("") : "";
  if (verdict != "ok") return std::unexpected(PatcherError::invalid_data("SQLite integrity check: " + verdict));
  auto fk = connection.prepare("PRAGMA foreign_key_check");
  if (!fk) return std::unexpected(sqlite(std::move(fk.error())));
  auto fk_row = fk->step();
  if (!fk_row) return std::unexpected(sqlite(std::move(fk_row.error())));
  if (*fk_row) return std::unexpected(PatcherError::invalid_data("SQLite foreign key check failed"));
  return {};
}

PatcherResult<std::unique_ptr<Connection>> open_one(const std::string& path, const DatabaseOpenOptions& options,
                                                    bool writable, bool memory, bool create, std::int64_t cache_value) {
  // SQLite's own mutex is left out because the slot lock already keeps a connection to one thread
  // at a time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (writable || memory) {
    flags |= SQLITE_OPEN_READWRITE | (create || memory ? SQLITE_OPEN_CREATE : 0);
  } else {
    flags |= SQLITE_OPEN_READONLY;
  }
  auto opened = Connection::open(path, flags);
  if (!opened) return std::unexpected(PatcherError::database(db_error::OpenFailed{std::move(opened.error())}));
  auto connection = std::move(*opened);
  if (auto r = connection->set_busy_timeout(5000); !r) return std::unexpected(sqlite(std::move(r.error())));

  auto settings = [&]() -> SqliteResult<void> {
    if (auto r = set_pragma_int(*connection, "cache_size", cache_value); !r) return r;
    if (auto r = set_pragma_int(*connection, "cell_size_check", options.cell_size_check ? 1 : 0); !r) return r;
    // The option counts for a writable connection alone; otherwise enforcement is on.
    if (auto r = set_pragma_int(*connection, "foreign_keys", (!writable || options.foreign_keys) ? 1 : 0); !r) return r;
    if (writable) {
      // Comes before journal_mode: with exclusive locking already set, WAL needs no shared-memory
      // file.
      if (auto r = set_pragma_text(*connection, "locking_mode", "exclusive"); !r) return r;
      if (auto r = set_pragma_text(*connection, "temp_store", "memory"); !r) return r;
      // The value 1 selects truncate; every other value selects WAL.
      if (auto r = set_pragma_text(*connection, "journal_mode", options.journal_mode == 1 ? "truncate" : "wal"); !r)
        return r;
      if (auto r = set_pragma_text(*connection, "synchronous", "off"); !r) return r;
    } else {
      if (auto r = set_pragma_text(*connection, "locking_mode", "normal"); !r) return r;
      if (auto r = set_pragma_text(*connection, "temp_store", "file"); !r) return r;
    }
    return {};
  }();
  if (!settings) return std::unexpected(sqlite(std::move(settings.error())));

  if (options.integrity_check) {
    if (auto r = run_checks(*connection); !r) return std::unexpected(std::move(r.error()));
  }
  auto id = query_int64(*connection, "PRAGMA application_id");
  if (!id) return std::unexpected(sqlite(std::move(id.error())));
  if (*id < INT32_MIN || *id > INT32_MAX) {
    return std::unexpected(sqlite(SqliteError{SQLITE_RANGE, "application id out of range"}));
  }
  auto app_id = static_cast<std::int32_t>(*id);
  // Id 0 is SQLite's default, so it marks a file not yet stamped. A writable open initialises it;
  // a read-only open cannot, and refuses it like any foreign id.
  if (app_id == 0 && writable) {
    if (auto r = initialise(*connection); !r) return std::unexpected(std::move(r.error()));
  } else if (app_id != schema::kApplicationId) {
    return std::unexpected(
        PatcherError::database(db_error::InvalidApplicationId{static_cast<std::uint32_t>(app_id)}));
  }
  return connection;
}

}  // namespace

PatcherResult<std::vector<std::unique_ptr<Connection>>> open_connection(std::filesystem::path path,
                                                                        DatabaseOpenOptions options, bool writable,
                                                                        bool create) {
  const std::string text = path.string();
  const bool memory = text == ":memory:";
  // A writer locks the file exclusively, which would shut out a second connection, and each
  // :memory: connection is a database of its own. Otherwise two readers are opened.
  const std::size_t n = (writable || memory) ? 1 : 2;
  // SQLite reads a negative cache_size as KiB, not pages, and the budget is split between
  // connections: 64 MiB over two readers is 65536 / 2, so each gets -32768, or 32 MiB.
  const std::int64_t cache_value = -static_cast<std::int64_t>((options.cache_size_bytes / 1024) / n);
  std::vector<std::unique_ptr<Connection>> connections;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = open_one(text, options, writable, memory, create, cache_value);
    if (!c) return std::unexpected(std::move(c.error()));  // opened ones close with the vector
    connections.push_back(std::move(*c));
  }
  return connections;
}

}  // namespace sqlite_pool
}  // namespace patcher::patch::database
