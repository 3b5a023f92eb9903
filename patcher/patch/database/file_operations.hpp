/*
 * Holds the SQL for the files table and declares the coroutines that run it inside a transaction
 * the caller already holds. The SELECT and the INSERT list their columns in the same order, and
 * the three statements find a row by its path_id.
 */
#pragma once
// File-record statements and the in-transaction file writes.

#include <optional>
#include <string_view>
#include <vector>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/database/sql_value.hpp"

namespace patcher::patch::database::file_operations {

inline constexpr std::string_view kTarget = "patcher::patch::database::file_operations";

inline constexpr std::string_view kSelectFile =
    "SELECT path_id,path,size,timestamp,permissions,symlink,chunking_version,min_chunk_size,chunk_size,max_chunk_size,"
    "type FROM files WHERE path_id=?1";
// On a conflict the stored row stays and its ten other columns are overwritten, so the same
// statement serves new and known files. If path_id 7 exists, excluded.size is the new value bound
// to ?3.
inline constexpr std::string_view kUpsertFile =
    "INSERT INTO files(path_id,path,size,timestamp,permissions,symlink,chunking_version,min_chunk_size,chunk_size,"
    "max_chunk_size,type) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(path_id) DO UPDATE SET "
    "path=excluded.path,size=excluded.size,timestamp=excluded.timestamp,permissions=excluded.permissions,"
    "symlink=excluded.symlink,chunking_version=excluded.chunking_version,min_chunk_size=excluded.min_chunk_size,"
    "chunk_size=excluded.chunk_size,max_chunk_size=excluded.max_chunk_size,type=excluded.type";
inline constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE path_id=?1";

// The eleven parameters of the upsert, in column order.
std::vector<SqlValue> upsert_file_row(const FileRow& row);

boost::asio::awaitable<PatcherResult<std::uint64_t>> update_file_in_transaction(const Transaction& tx, FileRow row);
// A path_id without a row gives an empty optional, not an error.
boost::asio::awaitable<PatcherResult<std::optional<FileRow>>> get_file_in_transaction(const Transaction& tx,
                                                                                      std::int64_t path_id);
boost::asio::awaitable<PatcherResult<std::uint64_t>> remove_file_in_transaction(const Transaction& tx,
                                                                                std::int64_t path_id);

}  // namespace patcher::patch::database::file_operations
