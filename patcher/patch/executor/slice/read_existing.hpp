#pragma once
// Reading a run of chunks that lie back to back in an installed file: the
// target file itself (internal) or another file found through the patch
// database (external). After the read, a chunk of the run that reached the
// chunk cache meanwhile is taken from there (its bytes on disk may have
// been overwritten since); every chunk of the run is then queued for hashing.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/slice/read_runs.hpp"

namespace patcher::patch::executor {

boost::asio::awaitable<PatcherResult<void>> read_existing_internal_chunks(
    const PatchExecutor& executor, const ExecutorContext& ctx, SliceState& slice,
    std::span<const planner::PlanChunkEntry> run, const planner::InternalChunkSource& first,
    std::uint64_t run_offset);

boost::asio::awaitable<PatcherResult<void>> read_existing_external_chunks(
    const PatchExecutor& executor, const ExecutorContext& ctx, SliceState& slice,
    std::span<const planner::PlanChunkEntry> run, const planner::InternalChunkSource& first,
    std::uint64_t run_offset);

}  // namespace patcher::patch::executor
