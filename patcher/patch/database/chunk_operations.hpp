#pragma once
// Chunk-record statements: covering start, range removal, batched upsert.

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "patcher/patch/database/patch_database.hpp"

namespace patcher::patch::database::chunk_operations {

inline constexpr std::string_view kTarget = "patcher::patch::database::chunk_operations";
inline constexpr std::int64_t kWholeFileEnd = std::numeric_limits<std::int64_t>::max();
inline constexpr std::size_t kUpsertBatchRows = 200;

inline constexpr std::string_view kUpsertChunk =
    "INSERT INTO chunks(path_id,offset,id,size) VALUES(?1,?2,?3,?4) ON CONFLICT(path_id,offset) DO UPDATE SET "
    "id=excluded.id,size=excluded.size";
inline constexpr std::string_view kDeleteFileChunks = "DELETE FROM chunks WHERE path_id=?1";
inline constexpr std::string_view kDeleteChunkRange = "DELETE FROM chunks WHERE path_id=?1 AND offset>=?2 AND offset<?3";
inline constexpr std::string_view kChunkAtOrBefore =
    "SELECT path_id,offset,id,size FROM chunks WHERE path_id=?1 AND offset<=?2 ORDER BY offset DESC LIMIT 1";
inline constexpr std::string_view kChunkRange =
    "SELECT path_id,offset,id,size FROM chunks WHERE path_id=?1 AND offset>=?2 AND offset<?3 ORDER BY offset";

// Blocking bodies, run on a session's connection.
PatcherResult<std::int64_t> chunk_at_or_before(Connection& c, std::int64_t path_id, std::int64_t start,
                                               const runtime::CancellationToken& token);
// The rows of [covering start, end), as EnumerateFileChunks gives them.
PatcherResult<std::vector<ChunkRow>> chunk_range(Connection& c, std::int64_t path_id, std::int64_t start,
                                                std::int64_t end, const runtime::CancellationToken& token);
PatcherResult<std::uint64_t> delete_chunk_rows(Connection& c, std::int64_t path_id, std::int64_t start,
                                               std::int64_t end, const runtime::CancellationToken& token);
PatcherResult<void> upsert_chunk_rows(Connection& c, std::vector<ChunkRow> rows,
                                      const runtime::CancellationToken& token);
// BEGIN, `body`, COMMIT on one connection; any failure rolls back and is
// returned (a failed rollback is logged; the session's release retries it).
PatcherResult<void> in_one_transaction(Connection& c, const std::function<PatcherResult<void>()>& body);

// In a caller's transaction; batches of at most kUpsertBatchRows, the first
// failing batch ends it (earlier rows stay in the transaction).
boost::asio::awaitable<PatcherResult<void>> update_file_chunks_in_transaction(const Transaction& tx,
                                                                             std::span<const ChunkRow> rows);
boost::asio::awaitable<PatcherResult<std::uint64_t>> remove_file_chunks_in_transaction(const Transaction& tx,
                                                                                      std::int64_t path_id,
                                                                                      std::int64_t start,
                                                                                      std::int64_t end);

}  // namespace patcher::patch::database::chunk_operations
