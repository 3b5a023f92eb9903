#pragma once
// Reading one run of a slice's chunk entries into the slice buffer: one
// chunk from the chunk cache or the download queue, or several chunks lying
// back to back in one installed file (the target itself or another file),
// read with one positional read. Chunks read from installed files are
// queued for hashing; the slice checks them before it writes.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/pipeline/file_io.hpp"
#include "patcher/patch/executor/pipeline/hash_jobs.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"

namespace patcher::patch::executor {

// One slice while it is assembled. Borrowed by the readers for one call;
// the buffer holds exactly the slice's bytes and is shared with the hash jobs.
struct SliceState {
  std::string path;
  const planner::FilePlan& file_plan;
  const planner::SlicePlan& slice;
  std::shared_ptr<ExecutorFile> file;  // the open target file
  std::shared_ptr<SliceBuffer> buffer;
  HashJobs& hashes;
};

// The run that starts at slice entry `entry_index`, as it is read: one
// chunk from the cache or a download, one local chunk already in the cache,
// or the local chunks lying back to back in one installed file.
struct ChunkRun {
  enum class Kind : std::uint8_t { Cache, Download, CachedLocal, Local };
  Kind kind = Kind::Local;
  std::uint64_t entry_index = 0;  // of the first entry, relative to the slice's first
  std::vector<planner::PlanChunkEntry> entries;
};

// Forms the run at `entry_index` from the plan and the cache's contents,
// reading nothing. Its bytes are then read by read_formed_run.
PatcherResult<ChunkRun> form_chunk_run(const ExecutorContext& ctx, const SliceState& slice, std::uint64_t entry_index);

// Reads a formed run to byte `run_offset` of the buffer and returns its entries.
boost::asio::awaitable<PatcherResult<std::vector<planner::PlanChunkEntry>>> read_formed_run(
    const PatchExecutor& executor, const ExecutorContext& ctx, SliceState& slice, ChunkRun run,
    std::uint64_t run_offset);

// Forms and reads the run starting at slice entry `entry_index` to byte
// `run_offset` of the buffer and returns its entries. A broken plan
// invariant throws ExecutorInvariantBroken.
boost::asio::awaitable<PatcherResult<std::vector<planner::PlanChunkEntry>>> read_chunk_runs(
    const PatchExecutor& executor, const ExecutorContext& ctx, SliceState& slice, std::uint64_t entry_index,
    std::uint64_t run_offset);

// One whole chunk of `size` bytes from the chunk cache into the front of `dest`.
boost::asio::awaitable<PatcherResult<void>> read_chunk_from_cache(const PatchExecutor& executor,
                                                                  std::span<std::uint8_t> dest,
                                                                  std::uint64_t chunk_id, std::uint32_t size);

}  // namespace patcher::patch::executor
