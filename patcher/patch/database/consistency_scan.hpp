#pragma once
// The chunk consistency scan (blocking): a fast ordered merge that can only
// prove the rows healthy, and an exact window-function query that finds the
// first issue of every inconsistent file. Both run in one savepoint, so they
// read one snapshot; nothing is written.

#include <string_view>

#include "patcher/patch/database/chunk_rows_handoff.hpp"
#include "patcher/patch/database/consistency_types.hpp"
#include "patcher/patch/database/sqlite_connection.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::database::consistency_scan {

inline constexpr std::string_view kTarget = "patcher::patch::database::consistency_scan";

// Which way the scan took; for tests and benchmarks.
enum class Path { Fast, UnsupportedSchema, UnhealthyMetadata };

struct Options {
  bool force_exact = false;  // skip the fast path (benchmarks compare the two)
  // When set and still wanted, the fast path also takes each row's id and,
  // once it has proved every row healthy, offers the rows there.
  ChunkRowsHandoff* chunk_rows = nullptr;
};

PatcherResult<ChunkConsistencyScan> execute(Connection& connection, const runtime::CancellationToken& token,
                                            Options options = {}, Path* taken = nullptr);

}  // namespace patcher::patch::database::consistency_scan
