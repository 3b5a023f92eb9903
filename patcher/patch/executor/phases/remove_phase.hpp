#pragma once
// The remove phase: every remove plan of the plan as a concurrent job, a
// directory only after every entry that names it as its parent was deleted.
// The first failure cancels the execution's token and stops further starts;
// the phase then waits for the running jobs and returns that failure. An
// outside cancellation also waits for the running jobs before the phase
// reports Cancelled, so no deletion or database statement of this phase is
// still running when it returns.

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/phases/phase_context.hpp"

namespace patcher::patch::executor::phases {

inline constexpr std::string_view kRemovePlansTarget = "patcher::patch::executor::remove_plans";
inline constexpr std::string_view kDeleteTarget = "patcher::patch::executor::pipeline::delete";

boost::asio::awaitable<PatcherResult<void>> execute_remove_plans(std::shared_ptr<PhaseContext> context);

// The normalised path of plan directory `index` (names joined up the
// parent chain; empty for an index out of range).
std::string plan_directory_path(const planner::PatchPlan& plan, std::uint64_t index);

// Deletes one directory (not its contents) under the retry policy; a failure
// is logged, never returned. Emits DirectoryRemoved either way.
boost::asio::awaitable<void> delete_directory(const PhaseContext& context, std::string relative);

// Deletes one file the target no longer has (its still-needed chunks are
// first copied to the chunk cache), then its chunk rows and its row.
// `chunks`: the file's chunk rows of [0, its size), when the caller read them.
boost::asio::awaitable<PatcherResult<void>> execute_deleted_file_plan(
    const PhaseContext& context, database::FileRow row, planner::RemovePlan remove,
    std::optional<std::vector<database::ChunkRow>> chunks = std::nullopt);

}  // namespace patcher::patch::executor::phases
