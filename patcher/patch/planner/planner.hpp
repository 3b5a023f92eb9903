#pragma once
// PatchPlanner: from the target manifest and the patch database's picture of
// an installation to a PatchPlan (removals, file plans of chunk slices,
// cache owners and dependency order). It never touches the installation on
// disk and never writes to the database.
//
// Ownership: holds shared handles of the database and the manifest reader
// and a reference to the blocking pool, which must outlive the planner.
// One planning call at a time (the call holds the planner exclusively).
// Every call runs a generation: reset, planning steps, commit; the commit
// empties kept_path_ids, so a caller that plans again fills it again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/database/planning_input_read.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::planner {

using database::PlanningInput;

// The two values of the patch operation's configuration the planner reads,
// plus knobs for tests and benchmarks.
struct PlannerSettings {
  std::uint64_t max_slice_size = 8388608;  // 0: no limit
  std::uint64_t timestamp_granularity_ns = 1;
  // Target-chunk workers at once; 0: the processor count.
  std::size_t worker_limit = 0;
  // Fixed hash keys (tests show plans do not depend on them); absent: random.
  std::optional<std::uint64_t> hash_seed;
};

// The source chunk rows of the planner's database, read elsewhere (beside
// the verification whose file rows are the input). With a FileSnapshot
// input the planner awaits them once its target files are selected, rather
// than reading them itself; a failed read falls back to its own. Called at
// most once per planning call.
using PendingSourceChunks =
    std::function<boost::asio::awaitable<PatcherResult<std::vector<database::SourceChunkRow>>>()>;

class PatchPlanner {
 public:
  PatchPlanner(std::shared_ptr<const database::PatchDatabase> database, std::shared_ptr<const PatchManifestReader> reader,
               PlannerSettings settings, runtime::BlockingPool& pool);
  PatchPlanner(const PatchPlanner&) = delete;
  PatchPlanner& operator=(const PatchPlanner&) = delete;

  // Configuration, set by the caller before planning.
  std::vector<std::string> install_tags;
  std::vector<std::string> update_tags;
  std::vector<std::string> update_patterns;
  std::vector<std::string> unknown_exclude_patterns;
  std::vector<std::uint64_t> kept_path_ids;
  bool check_path_conflicts = true;
  std::uint64_t symlink_directory_mode = 0;
  PendingSourceChunks pending_source_chunks;

  const std::shared_ptr<const database::PatchDatabase>& database() const { return database_; }
  const std::shared_ptr<const PatchManifestReader>& reader() const { return reader_; }
  const PlannerSettings& settings() const { return settings_; }
  runtime::BlockingPool& pool() const { return *pool_; }

 private:
  std::shared_ptr<const database::PatchDatabase> database_;
  std::shared_ptr<const PatchManifestReader> reader_;
  PlannerSettings settings_;
  runtime::BlockingPool* pool_;
};

// Plans once. The CPU-bound steps run on the planner's blocking pool; on
// cancellation or an error every started piece of work is waited for before
// the call returns. A call whose caller token fired never returns a plan.
boost::asio::awaitable<PatcherResult<PatchPlan>> generate_plan_with_inputs(PlanningInput input, PatchPlanner& planner,
                                                                           runtime::CancellationToken cancel);

}  // namespace patcher::patch::planner
