/*
 * Each function here turns one fixed SELECT into a task for the database's pool: the coroutine
 * opens a span, a lambda runs the query on a pooled connection through read_operation::read, and
 * the decoded rows or the error go back to the caller. Nothing is kept between calls. The read of
 * source chunks can skip its query when the rows are already waiting in a ChunkRowsHandoff.
 */
#include "patcher/patch/database/planner_reads.hpp"

#include "patcher/patch/database/read_operation.hpp"

namespace patcher::patch::database::planner_reads {

namespace log = runtime::log;
using runtime::CancellationToken;

namespace {

constexpr std::string_view kAllFiles =
    "SELECT path_id,path,size,timestamp,permissions,symlink,chunking_version,min_chunk_size,chunk_size,max_chunk_size,"
    "type FROM files ORDER BY path_id";
// The range starts at byte 0 or at the chunk covering it. The inner SELECT takes the last chunk at
// or before 0 and starts there only if it reaches past 0: offset -4 with size 10 ends at 6, so the
// start is -4; with size 4 it ends at 0, so the start is 0, as it is when there is no such chunk.
constexpr std::string_view kPlannerFileChunks =
    "SELECT path_id, offset, id, size FROM chunks WHERE path_id = ?1 AND offset >= COALESCE((SELECT CASE WHEN offset "
    "+ size > 0 THEN offset ELSE 0 END FROM chunks WHERE path_id = ?1 AND offset <= 0 ORDER BY offset DESC LIMIT 1), "
    "0) AND offset < ?2 ORDER BY offset";
// There is no join with files, so chunk rows whose path_id has no file row are returned too.
constexpr std::string_view kSourceChunks = "SELECT path_id, offset, id FROM chunks ORDER BY path_id, offset";

}  // namespace

boost::asio::awaitable<PatcherResult<std::vector<FileRow>>> enumerate_files_with_canceler(const PatchDatabase& db,
                                                                                         CancellationToken token) {
  auto ctx = span_context(log::current(), kTarget, "enumerate_files_with_canceler");
  auto rows = co_await sqlite_pool::run(
      db.pool(), token,
      [](Connection& c, const CancellationToken& t) { return read_operation::read(c, kAllFiles, {}, t, decode_file_row); },
      ctx);
  co_return std::move(rows);
}

boost::asio::awaitable<PatcherResult<std::vector<ChunkRow>>> enumerate_planner_file_chunks(const PatchDatabase& db,
                                                                                          std::int64_t path_id,
                                                                                          CancellationToken token) {
  auto ctx = span_context(log::current(), kTarget, "enumerate_planner_file_chunks", {log::field("path_id", path_id)});
  auto rows = co_await sqlite_pool::run(
      db.pool(), token,
      [path_id](Connection& c, const CancellationToken& t) {
        // ?2 is an exclusive bound: the largest offset returned is INT64_MAX - 1.
        return read_operation::read(c, kPlannerFileChunks, {path_id, std::numeric_limits<std::int64_t>::max()}, t,
                                    decode_chunk_row);
      },
      ctx);
  co_return std::move(rows);
}

boost::asio::awaitable<PatcherResult<std::vector<SourceChunkRow>>> enumerate_source_chunks_with_canceler(
    const PatchDatabase& db, CancellationToken token, std::shared_ptr<ChunkRowsHandoff> handed_over) {
  auto ctx = span_context(log::current(), kTarget, "enumerate_source_chunks_with_canceler");
  auto rows = co_await sqlite_pool::run(
      db.pool(), token,
      [handed_over = std::move(handed_over)](
          Connection& c, const CancellationToken& t) -> PatcherResult<std::vector<SourceChunkRow>> {
        // Tested here because the hand-over below returns without reaching the token tests inside
        // read.
        if (t.is_cancelled()) return std::unexpected(PatcherError::cancelled());
        if (handed_over) {
          // When take gives nothing, the query below reads the rows; a vector that is present but
          // empty still counts as the answer.
          if (auto rows = handed_over->take()) return std::move(*rows);
        }
        return read_operation::read(c, kSourceChunks, {}, t, decode_source_chunk_row);
      },
      ctx);
  co_return std::move(rows);
}

}  // namespace patcher::patch::database::planner_reads
