/*
 * Reads, deletes and writes the rows that say which chunks make up a file. The helpers in
 * chunk_operations work on a connection inside a database task; the PatchDatabase methods pack
 * their arguments into a closure, hand it to the pool, the row batch or a transaction, and await
 * the result. Range reads and deletes share one rule: the start is first moved back to the chunk
 * that covers it. Writes of several rows rely on a surrounding transaction to be all or nothing.
 */
#include "patcher/patch/database/chunk_operations.hpp"

#include "patcher/patch/database/read_operation.hpp"

#include <atomic>
#include <memory>

namespace patcher::patch::database {

namespace log = runtime::log;
using runtime::CancellationToken;

namespace chunk_operations {

// Gives the offset from which a range query must begin so as not to miss a chunk that starts
// earlier and reaches past start. Extents are half open: for a chunk at 100 of size 50, a start of
// 120 gives 100, while 150 stays 150 because the chunk ends there. With no row found, start is
// returned as it is.
PatcherResult<std::int64_t> chunk_at_or_before(Connection& c, std::int64_t path_id, std::int64_t start,
                                               const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  auto stmt = c.prepare_cached(kChunkAtOrBefore);
  if (!stmt) return std::unexpected(PatcherError::Sqlite{std::move(stmt.error())});
  std::vector<SqlValue> params{path_id, start};
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(PatcherError::Sqlite{std::move(b.error())});
  auto row = stmt->step();
  if (!row) return std::unexpected(PatcherError::Sqlite{std::move(row.error())});
  if (!*row) return start;
  auto chunk = decode_chunk_row(*stmt);
  if (!chunk) return std::unexpected(PatcherError::Sqlite{std::move(chunk.error())});
  std::int64_t end = 0;
  // The sum is checked because signed overflow is undefined in C++, and a wrapped end would make a
  // covering chunk look as if it ended before start.
  if (__builtin_add_overflow(chunk->offset, chunk->size, &end)) {
    return std::unexpected(PatcherError::invalid_data("Chunk extent overflows signed SQLite offset"));
  }
  return end > start ? chunk->offset : start;
}

PatcherResult<std::vector<ChunkRow>> chunk_range(Connection& c, std::int64_t path_id, std::int64_t start,
                                                std::int64_t end, const CancellationToken& token) {
  auto covering = chunk_at_or_before(c, path_id, start, token);
  if (!covering) return std::unexpected(std::move(covering.error()));
  return read_operation::read(c, kChunkRange, {path_id, *covering, end}, token, decode_chunk_row);
}

// A chunk that begins before start but reaches into the range is deleted whole, so a caller
// replacing part of a file must supply rows for that chunk's leading bytes too.
PatcherResult<std::uint64_t> delete_chunk_rows(Connection& c, std::int64_t path_id, std::int64_t start,
                                               std::int64_t end, const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  std::string_view sql = kDeleteFileChunks;
  std::vector<SqlValue> params{path_id};
  // The whole file needs no covering lookup: nothing has to be widened, and the statement is bound
  // to the path alone.
  if (start != 0 || end != kWholeFileEnd) {
    auto covering = chunk_at_or_before(c, path_id, start, token);
    if (!covering) return std::unexpected(std::move(covering.error()));
    sql = kDeleteChunkRange;
    params = {path_id, *covering, end};
  }
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return std::unexpected(PatcherError::Sqlite{std::move(stmt.error())});
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(PatcherError::Sqlite{std::move(b.error())});
  auto deleted = stmt->execute();
  if (!deleted) return std::unexpected(PatcherError::Sqlite{std::move(deleted.error())});
  return *deleted;
}

// Runs one cached statement for each row in turn. A failure or a cancellation leaves the rows
// before it written, so undoing them is up to the caller's transaction.
PatcherResult<void> upsert_chunk_rows(Connection& c, std::vector<ChunkRow> rows, const CancellationToken& token) {
  auto stmt = c.prepare_cached(kUpsertChunk);
  if (!stmt) return std::unexpected(PatcherError::Sqlite{std::move(stmt.error())});
  for (const auto& row : rows) {
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    std::vector<SqlValue> params{row.path_id, row.offset, row.id, row.size};
    auto bound = stmt->bind_all(params);
    auto done = bound ? stmt->execute() : SqliteResult<std::uint64_t>(std::unexpected(std::move(bound.error())));
    // The reset comes before the error check so that a failed row, too, leaves the cached
    // statement ready for its next use. The error is already held in done.
    stmt->reset();
    if (!done) {
      return std::unexpected(
          PatcherError::database(db_error::WriteChunkFailed{row.id, row.path_id, std::move(done.error())}));
    }
  }
  return {};
}

// The connection must not be in a transaction yet, as SQLite does not nest BEGIN. If Begin fails,
// body is not run and nothing is rolled back.
PatcherResult<void> in_one_transaction(Connection& c, const std::function<PatcherResult<void>()>& body) {
  if (auto begun = transaction_control(c, TransactionControl::Begin); !begun) return begun;
  auto result = body();
  if (result) result = transaction_control(c, TransactionControl::Commit);
  // Reached with either body's error or Commit's. A failed COMMIT can leave the SQLite transaction
  // open, so it needs the rollback as well. A rollback error is only logged, and the caller gets
  // the first error.
  if (!result) {
    if (auto rolled_back = transaction_control(c, TransactionControl::Rollback); !rolled_back) {
      log::error(kTarget, "SQLite rollback failed after commit failure",
                 {log::field("message", "SQLite rollback failed after commit failure"),
                  log::field("error", error_text(rolled_back.error()))});
    }
  }
  return result;
}

// Writes the rows in batches, one task on the transaction for each; a count one above twice the
// batch size takes three, the last with a single row. A failed batch ends the loop but does not
// roll back here: the earlier batches stay in the transaction for its owner to settle.
boost::asio::awaitable<PatcherResult<void>> update_file_chunks_in_transaction(const Transaction& tx,
                                                                             std::span<const ChunkRow> rows) {
  auto ctx = span_context(log::current(), kTarget, "update_file_chunks_in_transaction");
  for (std::size_t first = 0; first < rows.size(); first += kUpsertBatchRows) {
    auto batch = rows.subspan(first, std::min(kUpsertBatchRows, rows.size() - first));
    // The task gets its own copy of the batch, as rows is only lent by the caller.
    std::vector<ChunkRow> owned(batch.begin(), batch.end());
    // A named closure: g++ 12 destroys closure temporaries inside a
    // co_await expression twice.
    auto body = [owned = std::move(owned)](Connection& c, const CancellationToken& token) mutable {
      return upsert_chunk_rows(c, std::move(owned), token);
    };
    auto written = co_await transaction::run(tx, CancellationToken{}, std::move(body), ctx);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return PatcherResult<void>{};
}

boost::asio::awaitable<PatcherResult<std::uint64_t>> remove_file_chunks_in_transaction(const Transaction& tx,
                                                                                      std::int64_t path_id,
                                                                                      std::int64_t start,
                                                                                      std::int64_t end) {
  auto ctx = span_context(log::current(), kTarget, "remove_file_chunks_in_transaction");
  auto result = co_await transaction::run(
      tx, CancellationToken{},
      [=](Connection& c, const CancellationToken& token) { return delete_chunk_rows(c, path_id, start, end, token); },
      ctx);
  co_return std::move(result);
}

}  // namespace chunk_operations

boost::asio::awaitable<PatcherResult<std::vector<ChunkRow>>> PatchDatabase::EnumerateFileChunks(
    std::int64_t path_id, std::int64_t start, std::int64_t end) const {
  auto ctx = span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::EnumerateFileChunks",
                          cpu_category());
  // The covering chunk and the range's rows in one database task: two
  // reads back to back on the connection, one round trip.
  auto rows = co_await sqlite_pool::run(
      *pool_, CancellationToken{},
      [=](Connection& c, const CancellationToken& token) {
        return chunk_operations::chunk_range(c, path_id, start, end, token);
      },
      ctx);
  co_return std::move(rows);
}

boost::asio::awaitable<PatcherResult<std::vector<std::vector<ChunkRow>>>> PatchDatabase::EnumerateFilesChunks(
    std::vector<ChunkRange> ranges) const {
  auto ctx = span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::EnumerateFilesChunks",
                          cpu_category());
  // All ranges are read in one task. The result has one list for each range, in the order asked,
  // so callers can match them by position; the first failure discards the lists already read.
  auto body = [ranges = std::move(ranges)](Connection& c, const CancellationToken& token)
      -> PatcherResult<std::vector<std::vector<ChunkRow>>> {
    std::vector<std::vector<ChunkRow>> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) {
      auto rows = chunk_operations::chunk_range(c, r.path_id, r.start, r.end, token);
      if (!rows) return std::unexpected(std::move(rows.error()));
      out.push_back(std::move(*rows));
    }
    return out;
  };
  auto result = co_await sqlite_pool::run(*pool_, CancellationToken{}, std::move(body), ctx);
  co_return std::move(result);
}

boost::asio::awaitable<PatcherResult<std::uint64_t>> PatchDatabase::RemoveFileChunks(std::int64_t path_id,
                                                                                      std::int64_t start,
                                                                                      std::int64_t end) const {
  auto ctx =
      span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::RemoveFileChunks", cpu_category());
  auto result = co_await sqlite_pool::run(
      *pool_, CancellationToken{},
      [=](Connection& c, const CancellationToken& token) {
        return chunk_operations::delete_chunk_rows(c, path_id, start, end, token);
      },
      ctx);
  co_return std::move(result);
}

boost::asio::awaitable<std::expected<void, ChunkReplaceFailure>> PatchDatabase::ReplaceFileChunks(
    std::int64_t path_id, std::int64_t start, std::int64_t end, std::vector<ChunkRow> rows) const {
  auto ctx =
      span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::ReplaceFileChunks", cpu_category());
  // Set once the old rows are gone, so a failure names its step.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  // The rows are moved out when the body runs, so it can serve for one run only.
  auto body = [=, rows = std::move(rows)](Connection& c, const CancellationToken& token) mutable
      -> PatcherResult<std::uint64_t> {
    // The delete must come first: after the upsert it would also remove the new rows that lie in
    // the range.
    auto replace = [&]() -> PatcherResult<void> {
      if (auto deleted = chunk_operations::delete_chunk_rows(c, path_id, start, end, token); !deleted)
        return std::unexpected(std::move(deleted.error()));
      removed->store(true);
      return chunk_operations::upsert_chunk_rows(c, std::move(rows), token);
    };
    // Sharing the batch's transaction, its savepoint keeps the pair atomic;
    // a lone write runs outside any transaction and takes one of its own.
    auto replaced = c.is_autocommit() ? chunk_operations::in_one_transaction(c, replace) : replace();
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    return 0;
  };
  auto result = co_await row_batch_->submit(*pool_, std::move(body), ctx);
  // The flag tells which step was reached, not what the database holds: it stays set when a
  // rollback brings the old rows back. The first field is thus true when the delete failed or the
  // body never ran, and false when a later step failed.
  if (!result) co_return std::unexpected(ChunkReplaceFailure{!removed->load(), std::move(result.error())});
  co_return std::expected<void, ChunkReplaceFailure>{};
}

// An empty list succeeds without opening a transaction. The rows live in this coroutine's frame,
// which keeps the span passed on below valid across the awaits.
boost::asio::awaitable<PatcherResult<void>> PatchDatabase::UpdateFileChunks(std::vector<ChunkRow> rows) const {
  if (rows.empty()) co_return PatcherResult<void>{};
  auto ctx =
      span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::UpdateFileChunks", cpu_category());
  auto tx = co_await sqlite_pool::begin_transaction(*pool_, ctx);
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto written = co_await chunk_operations::update_file_chunks_in_transaction(*tx, rows);
  if (!written) co_return std::unexpected(std::move(written.error()));  // the dropped transaction rolls back
  auto committed = co_await transaction::commit(std::move(*tx));
  co_return std::move(committed);
}

}  // namespace patcher::patch::database
