#pragma once
// Executing one slice of a file plan: its bytes are assembled in one buffer
// from their planned sources, chunks that later reads take from the cache
// are kept there, chunks taken from installed files are checked against
// their ids, and only then is the slice written with one positional write
// and its chunk rows replaced in one database transaction. A slice that
// fails before its write leaves the file and its rows as they were.
//
// The file plan application calls this for each slice of a file in order;
// slices of one file never run at once.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/pipeline/file_io.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "patcher/patch/executor/slice/slice_row.hpp"

namespace patcher::patch::executor {

struct SliceTarget {
  std::string path;  // the file's install-relative path, for messages and events
  const planner::FilePlan& file_plan;
  const planner::SlicePlan& slice;
  std::shared_ptr<ExecutorFile> file;  // the open target file
  std::uint8_t chunking_version = 0;   // the file's, from ChunkDigestVersions
  SliceRowRecord* record = nullptr;    // the file's row, recorded with the chunk rows
};

boost::asio::awaitable<PatcherResult<void>> execute_slice_plan(const PatchExecutor& executor,
                                                               const ExecutorContext& ctx, SliceTarget target);

}  // namespace patcher::patch::executor
