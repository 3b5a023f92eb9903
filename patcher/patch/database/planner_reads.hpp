#pragma once
// The whole-table reads of the planner and the verifier, under the caller's
// token: all rows at once or nothing.

#include <memory>
#include <string_view>
#include <vector>

#include "patcher/patch/database/chunk_rows_handoff.hpp"
#include "patcher/patch/database/patch_database.hpp"

namespace patcher::patch::database::planner_reads {

inline constexpr std::string_view kTarget = "patcher::patch::database::planner_reads";

boost::asio::awaitable<PatcherResult<std::vector<FileRow>>> enumerate_files_with_canceler(
    const PatchDatabase& db, runtime::CancellationToken token);
boost::asio::awaitable<PatcherResult<std::vector<ChunkRow>>> enumerate_planner_file_chunks(
    const PatchDatabase& db, std::int64_t path_id, runtime::CancellationToken token);
// With `handed_over`, the rows a consistency scan offered there are taken
// instead when it did (ChunkRowsHandoff).
boost::asio::awaitable<PatcherResult<std::vector<SourceChunkRow>>> enumerate_source_chunks_with_canceler(
    const PatchDatabase& db, runtime::CancellationToken token, std::shared_ptr<ChunkRowsHandoff> handed_over = {});

}  // namespace patcher::patch::database::planner_reads
