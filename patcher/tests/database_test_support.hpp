/*
 * Drives coroutines to completion from plain test code and wraps small SQL statements for use on
 * pooled connections. A test passes an awaitable to `run`, which spawns it on `io` through `store`
 * and turns the loop until the result slot is filled. Statements reach a connection through
 * `on_pool`, with `query`, `query_text` and `exec` as typical bodies that turn SQLite errors into
 * patcher errors. Everything shares the fixture's `io`, blocking pool and temporary folder.
 */
#pragma once
// Shared fixture of the database tests: an io_context, a blocking pool and a
// temporary folder, with helpers to drive coroutines and the sqlite3 tool.

#include <gtest/gtest.h>

#include <utility>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher::patch::database::test {

namespace asio = boost::asio;

// Wrapping the value lets `std::optional` mark completion for void results too, as an optional of
// void does not exist.
template <class T>
struct Stored {
  T value;
};
template <>
struct Stored<void> {};

// `out` is filled last, so a filled optional means that the awaited work has finished.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<Stored<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    out.emplace();
  } else {
    T value = co_await std::move(aw);
    out.emplace(Stored<T>{std::move(value)});
  }
}

class DatabaseTest : public ::testing::Test {
 protected:
  // Runs the io_context until `aw` has finished and returns its value.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<Stored<T>> out;
    asio::co_spawn(io, store(std::move(aw), out), asio::detached);
    // The loop may run dry while work is on a blocking thread, so it is restarted when stopped and
    // polled in slices of 10 ms.
    while (!out) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    io.restart();
    if constexpr (!std::is_void_v<T>) return std::move(out->value);
  }

  // Lets background tasks (pool teardown) finish.
  void drain() {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
  }

  std::filesystem::path db_path(std::string_view name = "patch.db") const { return dir / name; }

  PatchDatabase open_write(const std::filesystem::path& path, DatabaseOpenOptions options = {}) {
    auto db = run(PatchDatabase::OpenWrite(path, options, true, blocking));
    if (!db) ADD_FAILURE() << "open failed: " << db.error().to_string();
    return std::move(*db);
  }

  void close(PatchDatabase db) { run(PatchDatabase::close(std::move(db))); }

  // Runs SQL through the sqlite3 command-line tool; its standard output.
  std::string sqlite3(const std::filesystem::path& path, const std::string& sql) {
    auto r = testing_support::run_command({"sqlite3", path.string(), sql});
    // A failing statement marks the test as failed but does not stop it.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Declared first and so destroyed last, after the blocking pool.
  asio::io_context io;
  runtime::BlockingPool blocking{16};
  testing_support::TempDir dir{"orv-db"};
};

// Runs `fn(connection)` as a pooled statement.
template <class F>
auto on_pool(SqlitePool& pool, F fn, runtime::CancellationToken token = {}) {
  // `fn` is moved into the closure, which keeps it alive until a connection is free. The closure
  // ignores the token it is given; cancellation still works through the one passed to the pool.
  return sqlite_pool::run(pool, std::move(token),
                          [fn = std::move(fn)](Connection& c, const runtime::CancellationToken&) mutable { return fn(c); });
}

inline PatcherResult<std::int64_t> query(Connection& c, std::string sql) {
  auto v = query_int64(c, sql);
  if (!v) return std::unexpected(PatcherError::Sqlite{std::move(v.error())});
  return *v;
}

// A failed step and an empty result both give "no row", and a NULL column comes back as the text
// "NULL".
inline PatcherResult<std::string> query_text(Connection& c, std::string sql) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::unexpected(PatcherError::Sqlite{std::move(stmt.error())});
  auto row = stmt->step();
  if (!row || !*row) return std::unexpected(PatcherError::invalid_state("no row"));
  return stmt->column_text_or_null(0).value_or("NULL");
}

// Takes several statements in one string, which lets a test leave a BEGIN open.
inline PatcherResult<void> exec(Connection& c, std::string sql) {
  if (auto r = c.execute_batch(sql); !r) return std::unexpected(PatcherError::Sqlite{std::move(r.error())});
  return {};
}

}  // namespace patcher::patch::database::test
