#pragma once
// One write statement with its parameters (blocking); the rows changed.

#include <cstdint>
#include <string_view>
#include <vector>

#include "patcher/patch/database/sql_value.hpp"
#include "patcher/patch/database/sqlite_connection.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::database::write_operation {

PatcherResult<std::uint64_t> execute(Connection& connection, std::string_view sql, const std::vector<SqlValue>& params,
                                     const runtime::CancellationToken& token);

}  // namespace patcher::patch::database::write_operation
