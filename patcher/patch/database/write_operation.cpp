/*
 * Runs one SQL write in a fixed order: check for cancellation, prepare, bind, execute. The first
 * step that fails ends the call, and its SQLite error is moved into a PatcherError for the caller.
 */
#include "patcher/patch/database/write_operation.hpp"

#include "runtime/log.hpp"

namespace patcher::patch::database::write_operation {

namespace log = runtime::log;

PatcherResult<std::uint64_t> execute(Connection& connection, std::string_view sql, const std::vector<SqlValue>& params,
                                     const runtime::CancellationToken& token) {
  constexpr std::string_view kTarget = "patcher::patch::database::write_operation";
  log::Span span(log::Level::Info, kTarget, "execute", {log::field("parameter_count", params.size())});
  // This is the one place the token is checked, so a cancellation arriving during prepare or later
  // does not stop the statement here.
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  auto stmt = connection.prepare_cached(sql);
  if (!stmt) return std::unexpected(PatcherError::Sqlite{std::move(stmt.error())});
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(PatcherError::Sqlite{std::move(b.error())});
  auto changed = stmt->execute();
  if (!changed) return std::unexpected(PatcherError::Sqlite{std::move(changed.error())});
  log::debug(kTarget, "SQLite statement executed", {log::field("affected_rows", *changed)});
  return *changed;
}

}  // namespace patcher::patch::database::write_operation
