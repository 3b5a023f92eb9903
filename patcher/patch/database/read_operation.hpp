/*
 * Runs one cached statement from binding to last row on the calling thread and collects what the
 * decoder makes of each row. The decoder fixes the row type, so one template serves every table.
 * Failures to prepare, bind, step or decode all come back as PatcherError::Sqlite, and the rows
 * gathered so far are dropped.
 */
#pragma once
// The read operation every row-returning query runs through (blocking): all
// rows or none, the token tested before the statement, every 256 rows and
// after the last row.

#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch/database/sql_value.hpp"
#include "patcher/patch/database/sqlite_connection.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::database::read_operation {

inline constexpr std::string_view kTarget = "patcher::patch::database::read_operation";
inline constexpr std::size_t kCancelCheckRows = 256;

// Decode must return an expected-like result: its value_type becomes the element type of the
// vector, and its error must fit PatcherError::Sqlite.
template <class Decode>
auto read(Connection& connection, std::string_view sql, const std::vector<SqlValue>& params,
          const runtime::CancellationToken& token, Decode decode)
    -> PatcherResult<std::vector<typename std::invoke_result_t<Decode&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Decode&, const Statement&>::value_type;
  namespace log = runtime::log;
  log::Span span(log::Level::Info, kTarget, "read", {log::field("parameter_count", params.size())});
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(PatcherError::Sqlite{std::move(stmt.error())});
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(PatcherError::Sqlite{std::move(b.error())});
  std::vector<Row> rows;
  for (std::size_t n = 0;; ++n) {
    // Zero is a multiple too, so the token is tested again after preparing and binding. For 600
    // rows the tests fall at n = 0, 256 and 512.
    if (n % kCancelCheckRows == 0 && token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    auto more = stmt->step();
    if (!more) return std::unexpected(PatcherError::Sqlite{std::move(more.error())});
    if (!*more) break;
    auto row = decode(*stmt);
    if (!row) return std::unexpected(PatcherError::Sqlite{std::move(row.error())});
    rows.push_back(std::move(*row));
  }
  // Catches a cancellation that came after the last multiple of 256; without it a cancelled read
  // could still return its rows.
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  log::debug(kTarget, "SQLite query rows decoded", {log::field("row_count", rows.size())});
  return rows;
}

}  // namespace patcher::patch::database::read_operation
