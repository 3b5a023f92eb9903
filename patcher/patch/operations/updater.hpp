#pragma once
// PatchUpdater: the update step of a patch run. It verifies the install
// against its database and the release manifest, repairs partially what
// disagrees (when repairs are allowed), plans the update and executes the
// plan. When the update fails with an error a repair can cure, it verifies
// again, performs a full repair and still returns the update's failure: the
// next run starts from the repaired install.
//
// The updater and the parameters belong to one run; a repair moves the
// database handle out of the parameters for its duration (a full repair
// needs the only reference) and puts the resulting handle back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "patcher/patch/repairer/repairer.hpp"
#include "patcher/patch/operations/patcher_config.hpp"
#include "patcher/patch/operations/database_ahead.hpp"
#include "patcher/patch/operations/request.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::updater {

inline constexpr std::string_view kUpdaterTarget = "patcher::patch::updater";
inline constexpr std::string_view kPreparationTarget = "patcher::patch::updater::preparation";

using PlanReadyCallback = std::function<void(const planner::PatchPlan&)>;

struct PatchUpdateParameters {
  std::string install_root;
  std::uint64_t verifier_setting = 0;
  std::vector<std::string> install_tags;
  std::vector<std::string> update_tags;
  std::vector<PatternEntry> update_patterns;
  std::vector<PatternEntry> deletion_exceptions;
  std::vector<PatternEntry> unknown_exclusions;
  std::shared_ptr<database::PatchDatabase> database;
  std::shared_ptr<const PatchManifestReader> manifest;
  std::uint64_t planner_setting = 0;
  std::shared_ptr<const PlanReadyCallback> plan_ready_callback;
  std::shared_ptr<const repairer::BeginRepairProgress> repair_progress_callback;
  VerifierSwitches verifier_switches = kDefaultVerifierSwitches;
  bool repair_allowed = true;
  // The install listed while the manifest and database loaded, for the
  // update's first verification only (taken by it).
  std::shared_ptr<verifier::ListingAhead> listed_ahead;
  // The database opened and read while the manifest loaded, for the
  // update's first verification and its planner only (taken by them).
  std::shared_ptr<DatabaseAhead> database_ahead;
};

// What the planner reuses of a verification.
struct PreparedPlanInputs {
  std::vector<std::uint64_t> path_map;
  database::PlanningInput planner_input = database::PlanningInputDatabase{};
  // The source chunk rows still being read for a FileSnapshot input (null
  // when none are): the planner awaits them, and the read is over before
  // anything writes to the database.
  std::shared_ptr<ChunkRowsDone> source_chunks;
};

struct PatchUpdater {
  std::string install_root;
  std::uint64_t verifier_setting = 0;
  runtime::CancellationToken token;
  std::shared_ptr<const PatcherConfig> settings;
  std::shared_ptr<::patcher::events::EventEmitter> event_emitter;
  std::shared_ptr<chunk_cache::PatchChunkCache> chunk_cache;
  std::shared_ptr<endpoint_groups::EndpointGroupScheduler> endpoint_groups;
  std::shared_ptr<const patcher_download::DownloadEngine> download_context;
  std::shared_ptr<runtime::BlockingPool> pool;

  boost::asio::awaitable<PatcherResult<void>> Update(PatchUpdateParameters& parameters,
                                                     runtime::CancellationToken cancellation) const;
  boost::asio::awaitable<PatcherResult<void>> PerformUpdate(PatchUpdateParameters& parameters,
                                                            runtime::CancellationToken cancellation) const;
  boost::asio::awaitable<PatcherResult<verifier::VerificationResult>> VerifyInstall(
      const PatchUpdateParameters& parameters, runtime::CancellationToken cancellation, bool full_repair,
      std::shared_ptr<verifier::ListingAhead> listed_ahead = nullptr,
      std::shared_ptr<const verifier::DatabaseScansAhead> database_scans_ahead = nullptr) const;
  boost::asio::awaitable<PatcherResult<void>> PerformRepair(verifier::VerificationResult verification,
                                                            PatchUpdateParameters& parameters,
                                                            runtime::CancellationToken cancellation, bool full) const;
};

boost::asio::awaitable<PatcherResult<std::shared_ptr<const planner::PatchPlan>>> prepare_plan(
    runtime::CancellationToken cancellation, const PatchUpdater& updater, PatchUpdateParameters& parameters);
boost::asio::awaitable<PatcherResult<PreparedPlanInputs>> verify_and_repair(const PatchUpdater& updater,
                                                                           PatchUpdateParameters& parameters,
                                                                           runtime::CancellationToken cancellation);

// The verifier's parameters as every operation fills them: the first three
// switches, the chunk-consistency check always on, scan errors tolerated
// for a full repair, the executable bit from the last switch.
verifier::VerifyParameters verify_parameters(const std::string& install_root, const std::vector<std::string>& tags,
                                             const std::vector<PatternEntry>& deletion_exceptions,
                                             const std::vector<PatternEntry>& unknown_exclusions,
                                             std::shared_ptr<database::PatchDatabase> database,
                                             std::shared_ptr<const PatchManifestReader> manifest,
                                             const VerifierSwitches& switches, bool full_repair);

// The repairer's settings from the patcher's configuration.
repairer::RepairSettings repair_settings(const PatcherConfig& config,
                                         std::shared_ptr<::patcher::events::EventEmitter> emitter,
                                         runtime::BlockingPool& pool);

// A planner set up for an update or a check.
struct PlannerInputs {
  std::vector<std::string> install_tags;
  std::vector<std::string> update_tags;
  std::vector<PatternEntry> update_patterns;
  std::vector<PatternEntry> unknown_exclusions;
  std::vector<std::uint64_t> path_map;
};
boost::asio::awaitable<PatcherResult<planner::PatchPlan>> run_planner(
    std::shared_ptr<database::PatchDatabase> database, std::shared_ptr<const PatchManifestReader> manifest,
    const PatcherConfig& config, runtime::BlockingPool& pool, PlannerInputs inputs, database::PlanningInput input,
    runtime::CancellationToken cancellation, planner::PendingSourceChunks pending_source_chunks = {});

// The verification's known paths and, when it kept one, its database
// snapshot as the planner's input.
PreparedPlanInputs planner_inputs_of(verifier::VerificationResult& verification, bool keep_snapshot);

std::string verify_failed_message(const verifier::VerificationResult& result);

}  // namespace patcher::patch::updater
