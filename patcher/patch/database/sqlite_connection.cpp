/*
 * Wraps one sqlite3 handle: SQL goes in through prepare_cached, prepare or execute_batch, and
 * failures come back as a SqliteError with SQLite's code and message. A cached statement leaves
 * the cache while a Statement holds it; the destructor resets it and hands it back through
 * give_back, which spares a repeated query its compilation. The order of use is bind, step until
 * false, then reset or destroy. Closing empties the cache first and then closes the handle.
 */
#include "patcher/patch/database/sqlite_connection.hpp"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

namespace patcher::patch::database {
namespace {

SqliteError make_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The handle may have no error recorded for this call; rc then stands in, so a failure is not
  // reported with the code for success.
  if (code == SQLITE_OK) code = rc;
  return SqliteError{code, message != nullptr ? message : sqlite3_errstr(rc)};
}

// A non-zero result makes SQLite abandon the running statement, whose step then fails with an
// interrupt error. The context is the token owned by progress_token_.
int progress_callback(void* context) {
  const auto* token = static_cast<const runtime::CancellationToken*>(context);
  return token->is_cancelled() ? 1 : 0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a stray continuation byte or an invalid lead. For E2
    // 82 AC the length is 3 and cp grows from 0x2 to 0x82 to 0x20AC.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses encodings longer than needed (C0 80 decodes to 0, below 0x80), code points above
    // 0x10FFFF and UTF-16 surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- Statement ------------------------------------------------------------

Statement::Statement(Connection* connection, sqlite3_stmt* stmt, std::string sql)
    : connection_(connection), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
  // Makes the moved-from destructor return early; otherwise the same statement would be given back
  // twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset and cleared before it goes back, so the next borrower starts at the first row with every
  // parameter NULL instead of inheriting old values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (connection_ != nullptr) {
    connection_->give_back(std::move(sql_), stmt_);
  } else {
    // Statements from prepare() have no connection to return to and end here.
    sqlite3_finalize(stmt_);
  }
}

SqliteResult<void> Statement::bind(int index, const SqlValue& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SqlNull>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may be destroyed before the
          // statement runs.
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // An empty vector may have a null data(), which SQLite would bind as NULL; a zero-length
          // zeroblob keeps it an empty blob.
          if (v.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0);
          return sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK) return std::unexpected(make_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

SqliteResult<void> Statement::bind_all(std::span<const SqlValue> values) {
  // SQLite reports the highest parameter number, so a statement that uses just ?3 expects three
  // values.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != values.size()) {
    return std::unexpected(SqliteError{
        SQLITE_RANGE, fmt::format("invalid parameter count: {} given, {} expected", values.size(), expected)});
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
  }
  return {};
}

SqliteResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(make_error(sqlite3_db_handle(stmt_), rc));
}

SqliteResult<std::uint64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // Counts the rows of the latest INSERT, UPDATE or DELETE on the connection, so after any other
  // kind of statement it still holds an earlier count.
  return static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// Keeps the bindings: the statement can be stepped again with the same values or rebound one by
// one.
void Statement::reset() { sqlite3_reset(stmt_); }

// sqlite3_data_count is 0 when no row is current, so the readers below report an invalid column
// before the first step and after the last row.
int Statement::column_count() const { return sqlite3_data_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

SqliteResult<std::int64_t> Statement::column_int64(int column) const {
  if (column >= column_count()) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("invalid column index {}", column)});
  }
  int type = sqlite3_column_type(stmt_, column);
  // Tested before reading, because sqlite3_column_int64 would silently convert text or a real
  // number.
  if (type != SQLITE_INTEGER) {
    return std::unexpected(SqliteError{SQLITE_MISMATCH, fmt::format("invalid column type at index {}: expected integer",
                                                                    column)});
  }
  return sqlite3_column_int64(stmt_, column);
}

SqliteResult<std::string> Statement::column_text(int column) const {
  if (column >= column_count()) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("invalid column index {}", column)});
  }
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(
        SqliteError{SQLITE_MISMATCH, fmt::format("invalid column type at index {}: expected text", column)});
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text, when it counts UTF-8 bytes, and it keeps any NUL
  // inside the value.
  std::string value(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!valid_utf8(value)) {
    return std::unexpected(SqliteError{SQLITE_MISMATCH, fmt::format("invalid UTF-8 text at index {}", column)});
  }
  return value;
}

std::optional<std::string> Statement::column_text_or_null(int column) const {
  if (column >= column_count() || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- Connection -----------------------------------------------------------

SqliteResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  // c_str() would end at an embedded NUL and open a different file, so such a path is refused.
  if (path.find('\0') != std::string::npos || !valid_utf8(path)) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "path is not valid UTF-8 or contains a NUL character"});
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message: read the error first,
    // then close the handle.
    SqliteError error = make_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  if (db_ != nullptr) (void)close();
}

SqliteError Connection::error(int rc) const { return make_error(db_, rc); }

SqliteResult<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqliteResult<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement; earlier ones keep their effect unless a transaction around them is
  // rolled back.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError e{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

SqliteResult<Statement> Connection::prepare_cached(std::string_view sql) {
  // A hit is taken out of the cache, so two live users of the same SQL never share one statement;
  // the second compiles its own. The text must match exactly.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      // Taken before erase, which destroys the list node holding it.
      std::string text = std::move(it->first);
      cache_.erase(it);
      return Statement(this, stmt, std::move(text));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // Blank or comment-only SQL compiles successfully to no statement at all.
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return Statement(this, stmt, std::string(sql));
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  // The null connection keeps this statement out of the cache; its destructor finalizes it.
  return Statement(nullptr, stmt, std::string(sql));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  // A statement that outlives close() is finalized here, which lets SQLite free the handle that
  // the close gave up.
  if (db_ == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace_front(std::move(sql), stmt);
  // The list is ordered by time of return: with 100 entries held, a 101st pushes out the one
  // returned longest ago.
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::uint64_t Connection::changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(db_)); }

void Connection::set_progress_handler(runtime::CancellationToken token) {
  auto context = std::make_unique<runtime::CancellationToken>(std::move(token));
  // SQLite is pointed at the new token before the assignment below frees the old one, so the
  // handler has no dangling context.
  sqlite3_progress_handler(db_, kProgressInterval, &progress_callback, context.get());
  progress_token_ = std::move(context);
}

SqliteResult<void> Connection::clear_progress_handler() {
  progress_token_.reset();
  if (db_ == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE)});
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  return {};
}

void Connection::clear_statement_cache() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
}

SqliteResult<void> Connection::close() {
  if (db_ == nullptr) return {};
  // Cached statements must go first: sqlite3_close refuses a handle that still has unfinalized
  // statements.
  clear_statement_cache();
  (void)clear_progress_handler();  // open here: cannot fail
  sqlite3* db = db_;
  // Cleared before the attempt, so even after a failed close a second call does nothing and late
  // statements are finalized, not cached.
  db_ = nullptr;
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    SqliteError e = make_error(db, rc);
    sqlite3_close_v2(db);  // gives the handle up once its last statement goes
    return std::unexpected(std::move(e));
  }
  return {};
}

// ---- helpers ----------------------------------------------------------------

SqliteResult<void> set_pragma_int(Connection& connection, std::string_view name, std::int64_t value) {
  return connection.execute_batch(fmt::format("PRAGMA {}={}", name, value));
}

SqliteResult<void> set_pragma_text(Connection& connection, std::string_view name, std::string_view value) {
  std::string quoted;
  for (char c : value) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return connection.execute_batch(fmt::format("PRAGMA {}='{}'", name, quoted));
}

SqliteResult<std::int64_t> query_int64(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An empty result is an error here, not zero; rows after the first are ignored.
  if (!*row) return std::unexpected(SqliteError{SQLITE_DONE, "query returned no rows"});
  return stmt->column_int64(0);
}

}  // namespace patcher::patch::database
