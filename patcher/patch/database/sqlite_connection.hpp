#pragma once
// A thin RAII layer over one SQLite connection: prepared statements handed out
// from a per-connection cache, batches, the autocommit test and the
// cancellation progress handler.
//
// Threading: a Connection is opened without SQLite's own mutex and must be used
// by one thread at a time; the pool's slot lock guarantees that. A Statement
// borrowed from the cache must be returned (destroyed) before the connection
// is closed.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "patcher/patch/database/sql_value.hpp"
#include "patcher/patch/database/database_error.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::database {

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

class Connection;

// A prepared statement borrowed from its connection's cache; reset and
// returned to the cache when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds every value from ?1; a count that differs from the statement's
  // parameter count binds nothing and fails.
  SqliteResult<void> bind_all(std::span<const SqlValue> values);
  SqliteResult<void> bind(int index, const SqlValue& value);
  // True while a row is available.
  SqliteResult<bool> step();
  // Steps to completion; the number of rows changed.
  SqliteResult<std::uint64_t> execute();
  void reset();

  int column_count() const;
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  // Strict readers: only the exact storage class converts.
  SqliteResult<std::int64_t> column_int64(int column) const;
  SqliteResult<std::string> column_text(int column) const;
  // Loose reader for diagnostic PRAGMA rows: NULL becomes nullopt.
  std::optional<std::string> column_text_or_null(int column) const;

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* stmt, std::string sql);
  Connection* connection_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 100;
  static constexpr int kProgressInterval = 16384;

  // Opens with the given flags (SQLITE_OPEN_*). On failure nothing stays open.
  static SqliteResult<std::unique_ptr<Connection>> open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  SqliteError error(int rc) const;

  SqliteResult<void> set_busy_timeout(int milliseconds);
  SqliteResult<void> execute_batch(std::string_view sql);
  SqliteResult<Statement> prepare_cached(std::string_view sql);
  // A statement that bypasses the cache (one-off statements).
  SqliteResult<Statement> prepare(std::string_view sql);
  bool is_autocommit() const;
  std::uint64_t changes() const;

  // Makes SQLite interrupt the running statement once `token` is cancelled,
  // checked every kProgressInterval virtual-machine instructions. Replaces
  // any handler installed before.
  void set_progress_handler(runtime::CancellationToken token);
  // Fails with SQLite's misuse error once the connection is closed; the
  // stored handler is released either way.
  SqliteResult<void> clear_progress_handler();
  bool has_progress_handler() const { return progress_token_ != nullptr; }

  void clear_statement_cache();
  std::size_t cached_statement_count() const { return cache_.size(); }
  // Closes the connection (after emptying the cache); the object is then
  // unusable. A failed close still gives the handle up.
  SqliteResult<void> close();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;  // most recent first
  std::unique_ptr<runtime::CancellationToken> progress_token_;
};

// PRAGMA assignments: integers (flags as 1/0) and single-quoted texts.
SqliteResult<void> set_pragma_int(Connection& connection, std::string_view name, std::int64_t value);
SqliteResult<void> set_pragma_text(Connection& connection, std::string_view name, std::string_view value);
// Runs a one-row statement and reads its first column as an integer.
SqliteResult<std::int64_t> query_int64(Connection& connection, std::string_view sql);

}  // namespace patcher::patch::database
