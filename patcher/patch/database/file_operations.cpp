/*
 * Reads, upserts and deletes rows of the files table by path_id, alone or together with the chunk
 * rows of the same path. The work is packed into closures that take a connection and a
 * cancellation token, and these go to one of three runners: transaction::run for a transaction the
 * caller holds, sqlite_pool::run for work on the pool, and row_batch_->submit for writes that can
 * share a transaction. The combined operations record their progress in shared state held by both
 * the closure and the awaiting coroutine, which is how a failure is traced to its step.
 */
#include "patcher/patch/database/file_operations.hpp"

#include "patcher/patch/database/chunk_operations.hpp"
#include "patcher/patch/database/read_operation.hpp"

#include <atomic>
#include <memory>
#include "patcher/patch/database/write_operation.hpp"

namespace patcher::patch::database {

namespace log = runtime::log;
using runtime::CancellationToken;

namespace file_operations {

// The order matches the placeholders of kUpsertFile, from path_id for ?1 to type for ?11, so a new
// column has to be added to both at the same position.
std::vector<SqlValue> upsert_file_row(const FileRow& row) {
  return {row.path_id,          row.path,           row.size,       row.timestamp,      row.permissions, row.symlink,
          row.chunking_version, row.min_chunk_size, row.chunk_size, row.max_chunk_size, row.type};
}

namespace {

// The closure owns the parameters but only views the SQL text, so the text must outlive it. The
// callers here pass the constexpr statements, which last as long as the program.
auto write(std::string_view sql, std::vector<SqlValue> params) {
  return [sql, params = std::move(params)](Connection& c, const CancellationToken& token) {
    return write_operation::execute(c, sql, params, token);
  };
}

// The row of one path id, read on whichever session runs it.
auto select_file(std::int64_t path_id) {
  return [path_id](Connection& c, const CancellationToken& token) {
    return read_operation::read(c, kSelectFile, {path_id}, token, decode_file_row);
  };
}

// Turns an empty result into a successful empty optional, so a missing file is not an error. One
// row is enough to look at, because the upsert's ON CONFLICT(path_id) requires path_id to be
// unique.
PatcherResult<std::optional<FileRow>> first_row(PatcherResult<std::vector<FileRow>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<FileRow>{};
  return std::optional<FileRow>(std::move(rows->front()));
}

}  // namespace

boost::asio::awaitable<PatcherResult<std::uint64_t>> update_file_in_transaction(const Transaction& tx, FileRow row) {
  auto ctx = span_context(log::current(), kTarget, "update_file_in_transaction");
  auto body = write(kUpsertFile, upsert_file_row(row));
  auto result = co_await transaction::run(tx, CancellationToken{}, std::move(body), ctx);
  co_return std::move(result);
}

boost::asio::awaitable<PatcherResult<std::optional<FileRow>>> get_file_in_transaction(const Transaction& tx,
                                                                                      std::int64_t path_id) {
  auto ctx = span_context(log::current(), kTarget, "get_file_in_transaction");
  co_return first_row(co_await transaction::run(tx, CancellationToken{}, select_file(path_id), ctx));
}

boost::asio::awaitable<PatcherResult<std::uint64_t>> remove_file_in_transaction(const Transaction& tx,
                                                                                std::int64_t path_id) {
  auto ctx = span_context(log::current(), kTarget, "remove_file_in_transaction");
  std::vector<SqlValue> params{path_id};
  auto body = write(kDeleteFile, std::move(params));
  auto result = co_await transaction::run(tx, CancellationToken{}, std::move(body), ctx);
  co_return std::move(result);
}

}  // namespace file_operations

boost::asio::awaitable<PatcherResult<std::optional<FileRow>>> PatchDatabase::GetFile(std::int64_t path_id) const {
  auto ctx = span_context(log::current(), file_operations::kTarget, "PatchDatabase::GetFile", cpu_category());
  co_return file_operations::first_row(
      co_await sqlite_pool::run(*pool_, CancellationToken{}, file_operations::select_file(path_id), ctx));
}

// Goes through the row batch, so the upsert can share a transaction with other submitted writes,
// whereas RemoveFile below runs on the pool directly.
boost::asio::awaitable<PatcherResult<std::uint64_t>> PatchDatabase::UpdateFile(FileRow row) const {
  auto ctx = span_context(log::current(), file_operations::kTarget, "PatchDatabase::UpdateFile", cpu_category());
  auto body = file_operations::write(file_operations::kUpsertFile, file_operations::upsert_file_row(row));
  auto result = co_await row_batch_->submit(*pool_, std::move(body), ctx);
  co_return std::move(result);
}

boost::asio::awaitable<PatcherResult<std::uint64_t>> PatchDatabase::RemoveFile(std::int64_t path_id) const {
  auto ctx = span_context(log::current(), file_operations::kTarget, "PatchDatabase::RemoveFile", cpu_category());
  std::vector<SqlValue> params{path_id};
  auto body = file_operations::write(file_operations::kDeleteFile, std::move(params));
  auto result = co_await sqlite_pool::run(*pool_, CancellationToken{}, std::move(body), ctx);
  co_return std::move(result);
}

// The result has one entry per requested id, in the same order, and an id without a row gives
// nullopt. If only 7 is stored, the ids {7, 9, 7} give {row, nullopt, row}. All lookups run in one
// closure on one connection, and the first one that fails ends the call without partial results.
boost::asio::awaitable<PatcherResult<std::vector<std::optional<FileRow>>>> PatchDatabase::GetFiles(
    std::vector<std::int64_t> path_ids) const {
  auto ctx = span_context(log::current(), file_operations::kTarget, "PatchDatabase::GetFiles", cpu_category());
  auto body = [ids = std::move(path_ids)](Connection& c, const CancellationToken& token)
      -> PatcherResult<std::vector<std::optional<FileRow>>> {
    std::vector<std::optional<FileRow>> out;
    out.reserve(ids.size());
    for (const auto id : ids) {
      auto rows = read_operation::read(c, file_operations::kSelectFile, {id}, token, decode_file_row);
      if (!rows) return std::unexpected(std::move(rows.error()));
      out.push_back(rows->empty() ? std::nullopt : std::optional<FileRow>(std::move(rows->front())));
    }
    return out;
  };
  auto result = co_await sqlite_pool::run(*pool_, CancellationToken{}, std::move(body), ctx);
  co_return std::move(result);
}

// Runs the lookup, the caller's edit and the upsert in one closure on one connection. A path
// without a row starts from a default FileRow, and nothing here copies path_id into it, so prepare
// has to set that column as well.
boost::asio::awaitable<std::expected<FileRow, FileUpdateFailure>> PatchDatabase::LookUpAndUpdateFile(
    std::int64_t path_id, std::move_only_function<void(FileRow&)> prepare) const {
  auto ctx =
      span_context(log::current(), file_operations::kTarget, "PatchDatabase::LookUpAndUpdateFile", cpu_category());
  // Set once the lookup succeeded, so a failure names its step; the row
  // written comes back through `out`.
  auto looked_up = std::make_shared<std::atomic<bool>>(false);
  auto out = std::make_shared<FileRow>();
  // The shared pointers are captured by copy, so the flag and the row stay alive for both sides.
  // The lambda is mutable because calling prepare needs non-const access to it.
  auto body = [=, prepare = std::move(prepare)](Connection& c, const CancellationToken& token) mutable
      -> PatcherResult<std::uint64_t> {
    auto rows = read_operation::read(c, file_operations::kSelectFile, {path_id}, token, decode_file_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    looked_up->store(true);
    FileRow row = rows->empty() ? FileRow{} : std::move(rows->front());
    prepare(row);
    auto written = write_operation::execute(c, file_operations::kUpsertFile, file_operations::upsert_file_row(row), token);
    if (!written) return std::unexpected(std::move(written.error()));
    *out = std::move(row);
    return *written;
  };
  auto result = co_await row_batch_->submit(*pool_, std::move(body), ctx);
  // The first field is true when the lookup had not succeeded, which includes a submission that
  // failed before the body ran. It is false once the lookup was done and something later failed.
  if (!result) co_return std::unexpected(FileUpdateFailure{!looked_up->load(), std::move(result.error())});
  co_return std::move(*out);
}

// Deletes the chunk rows and then the file row as a unit. The batch may run the body inside its
// own open transaction or on a connection in autocommit mode, and is_autocommit tells the two
// apart.
boost::asio::awaitable<std::expected<void, FileRemoveFailure>> PatchDatabase::RemoveFileAndChunks(
    std::int64_t path_id) const {
  auto ctx =
      span_context(log::current(), file_operations::kTarget, "PatchDatabase::RemoveFileAndChunks", cpu_category());
  // Set once the chunk rows are gone, so a failure names its step.
  auto chunks_gone = std::make_shared<std::atomic<bool>>(false);
  auto body = [=](Connection& c, const CancellationToken& token) -> PatcherResult<std::uint64_t> {
    auto remove = [&]() -> PatcherResult<void> {
      if (auto deleted = chunk_operations::delete_chunk_rows(c, path_id, 0, chunk_operations::kWholeFileEnd, token);
          !deleted)
        return std::unexpected(std::move(deleted.error()));
      // This marks progress only: it is not reset when the deletion is undone, so a failing file
      // deletion still reports that the chunk step was passed.
      chunks_gone->store(true);
      auto removed = write_operation::execute(c, file_operations::kDeleteFile, {path_id}, token);
      if (!removed) return std::unexpected(std::move(removed.error()));
      return {};
    };
    // A savepoint of the batch's transaction keeps the pair together; a
    // lone removal takes a transaction of its own.
    auto removed = c.is_autocommit() ? chunk_operations::in_one_transaction(c, remove) : remove();
    if (!removed) return std::unexpected(std::move(removed.error()));
    return 0;
  };
  auto result = co_await row_batch_->submit(*pool_, std::move(body), ctx);
  if (!result) co_return std::unexpected(FileRemoveFailure{!chunks_gone->load(), std::move(result.error())});
  co_return std::expected<void, FileRemoveFailure>{};
}

// Looks up the file row, lets prepare edit it, writes it, deletes the chunk rows selected by start
// and end, and writes the new ones, all as a unit. If then is set, it may ask for one more edit of
// the file row as a separate write afterwards.
boost::asio::awaitable<std::expected<FileRow, ChunkReplaceFailure>> PatchDatabase::UpdateFileAndReplaceChunks(
    std::int64_t path_id, RowPreparation prepare, std::int64_t start, std::int64_t end, std::vector<ChunkRow> rows,
    AfterRowWritten then) const {
  auto ctx = span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::UpdateFileAndReplaceChunks",
                          cpu_category());
  // How far the writes got, so a failure names its step; the row written
  // last comes back through `out`.
  enum Step : int { kLookup, kRow, kRemoving, kWriting, kThenLookup, kThenRow };
  // The enumerators stand in the order they are reached, 0 to 5, which the comparisons after the
  // submission depend on.
  auto step = std::make_shared<std::atomic<int>>(kLookup);
  auto out = std::make_shared<FileRow>();
  auto body = [=, prepare = std::move(prepare), rows = std::move(rows)](Connection& c,
                                                                        const CancellationToken& token) mutable
      -> PatcherResult<std::uint64_t> {
    // Lives outside record so that it reaches *out only after the whole unit has succeeded.
    FileRow row;
    auto record = [&]() -> PatcherResult<void> {
      auto found = read_operation::read(c, file_operations::kSelectFile, {path_id}, token, decode_file_row);
      if (!found) return std::unexpected(std::move(found.error()));
      // The step moves on before the work it names begins, so an error in the upsert finds kRow
      // here and an error in the chunk deletion finds kRemoving.
      step->store(kRow);
      row = found->empty() ? FileRow{} : std::move(found->front());
      prepare(row);
      if (auto written = write_operation::execute(c, file_operations::kUpsertFile,
                                                  file_operations::upsert_file_row(row), token);
          !written)
        return std::unexpected(std::move(written.error()));
      step->store(kRemoving);
      if (auto deleted = chunk_operations::delete_chunk_rows(c, path_id, start, end, token); !deleted)
        return std::unexpected(std::move(deleted.error()));
      step->store(kWriting);
      // The rows are moved out of the closure, so the body is good for a single run.
      return chunk_operations::upsert_chunk_rows(c, std::move(rows), token);
    };
    // As in ReplaceFileChunks: a savepoint of the batch's transaction keeps
    // the writes together, a lone write takes a transaction of its own.
    auto recorded = c.is_autocommit() ? chunk_operations::in_one_transaction(c, record) : record();
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    *out = std::move(row);
    return 0;
  };
  RowBatch::Then after;
  if (then) {
    // Depends on the first body having filled *out, since then decides from that row. An empty
    // answer means no second write; otherwise the step moves to kThenLookup before the write is
    // handed over, so later errors count as errors of the follow-up.
    after = [path_id, step, out, then = std::move(then)]() mutable -> std::optional<RowBatch::Write> {
      auto next = then(*out);
      if (!next) return std::nullopt;
      step->store(kThenLookup);
      return RowBatch::Write([path_id, step, out, next = std::move(*next)](
                                 Connection& c, const CancellationToken& token) mutable -> PatcherResult<std::uint64_t> {
        // Reads the row again instead of reusing *out, so the edit builds on what is stored when
        // this write runs.
        auto found = read_operation::read(c, file_operations::kSelectFile, {path_id}, token, decode_file_row);
        if (!found) return std::unexpected(std::move(found.error()));
        step->store(kThenRow);
        FileRow row = found->empty() ? FileRow{} : std::move(found->front());
        next(row);
        auto written = write_operation::execute(c, file_operations::kUpsertFile, file_operations::upsert_file_row(row), token);
        if (!written) return std::unexpected(std::move(written.error()));
        *out = std::move(row);
        return *written;
      });
    };
  }
  auto result = co_await row_batch_->submit(*pool_, std::move(body), ctx, std::move(after));
  if (!result) {
    // Maps the step to the failure's flags. For example, kLookup (0) gives false, true, true
    // around the error, kRemoving (2) gives true, false, false, and kWriting (3) gives all false.
    // From kThenLookup (4) on, the last flag is true to mark the follow-up, and the one before it
    // separates its lookup from its write.
    const int reached = step->load();
    if (reached >= kThenLookup)
      co_return std::unexpected(ChunkReplaceFailure{false, std::move(result.error()), true, reached == kThenLookup, true});
    co_return std::unexpected(ChunkReplaceFailure{reached == kRemoving, std::move(result.error()), reached <= kRow,
                                                  reached == kLookup});
  }
  co_return std::move(*out);
}

}  // namespace patcher::patch::database
