#pragma once
// The planner's input snapshot: every file row and every source chunk, read
// concurrently on two pooled connections (one after the other with one).

#include <memory>
#include <variant>
#include <vector>

#include "patcher/patch/database/planner_reads.hpp"

namespace patcher::patch::database {

struct FileSnapshot {
  std::weak_ptr<const PatchDatabase> database;  // identity only; never used to reach it
  std::shared_ptr<const std::vector<FileRow>> rows;
};

struct PlanningInputSnapshot {
  FileSnapshot files;
  std::vector<SourceChunkRow> source_chunks;  // ordered by path_id, offset; orphans included
};

struct PlanningInputDatabase {};
using PlanningInput = std::variant<PlanningInputDatabase, FileSnapshot, PlanningInputSnapshot>;

namespace planning_input_read {

boost::asio::awaitable<PatcherResult<FileSnapshot>> read_file_snapshot(std::shared_ptr<const PatchDatabase> db,
                                                                      runtime::CancellationToken token);

boost::asio::awaitable<PatcherResult<PlanningInputSnapshot>> read_planning_input_snapshot(
    PlanningInput input, std::shared_ptr<const PatchDatabase> db, runtime::CancellationToken token);

}  // namespace planning_input_read
}  // namespace patcher::patch::database
