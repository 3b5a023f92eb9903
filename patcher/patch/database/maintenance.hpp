#pragma once
// Maintenance of the database file: side-file removal and batches.

#include <utility>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/sqlite_connection.hpp"
#include "platform/file_system/file_system.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::database::maintenance {

inline constexpr std::string_view kMaintenanceTarget = "patcher::patch::database::maintenance";

// Deletes "<path>-journal" and "<path>-wal"; ignores every failure.
boost::asio::awaitable<void> remove_side_files(platform::FileSystem& fs, std::filesystem::path path,
                                               runtime::BlockingPool& blocking);

// Executes an SQL batch (blocking); Cancelled when the token already fired.
PatcherResult<void> execute_batch(Connection& connection, std::string sql, const runtime::CancellationToken& token);

}  // namespace patcher::patch::database::maintenance
