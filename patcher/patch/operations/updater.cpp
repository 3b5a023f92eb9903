/*
 * Runs an update as a chain of coroutines, each awaiting the next and passing errors up as values.
 * Update calls PerformUpdate, which gets its plan from prepare_plan; that one has
 * verify_and_repair check the install and then hands the results to run_planner. What ties the
 * steps together is the database handle in the parameters: background reads must be over before a
 * repair or the executor writes, and a repair replaces the handle. Steps after a repair therefore
 * take the handle from the parameters afresh.
 */
#include "patcher/patch/operations/updater.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "patcher-download/layers/chunk_digests.hpp"
#include "patcher/patch/executor/plan/execute_plan.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "patcher/patch/database/planner_reads.hpp"
#include "patcher/patch/planner/planner.hpp"
#include "patcher/patch/operations/repairable.hpp"
#include "patcher/patch/verifier/verifier.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::updater {

namespace log = runtime::log;
namespace ev = ::patcher::events::event;
using verifier::VerificationResult;

namespace {

// Keeps the two numbers beside each pattern's text for the verifier; the planner gets the text
// alone, through pattern_texts. The order of the entries is kept.
std::vector<verifier::PathPattern> path_patterns(const std::vector<PatternEntry>& entries) {
  std::vector<verifier::PathPattern> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.pattern, e.value32, e.value16});
  return out;
}

PatcherError updater_error_value(updater_error::DatabaseNull v) { return PatcherError::PatchUpdater{{v}}; }
PatcherError updater_error_value(updater_error::ManifestNull v) { return PatcherError::PatchUpdater{{v}}; }

}  // namespace

verifier::VerifyParameters verify_parameters(const std::string& install_root, const std::vector<std::string>& tags,
                                             const std::vector<PatternEntry>& deletion_exceptions,
                                             const std::vector<PatternEntry>& unknown_exclusions,
                                             std::shared_ptr<database::PatchDatabase> database,
                                             std::shared_ptr<const PatchManifestReader> manifest,
                                             const VerifierSwitches& switches, bool full_repair) {
  verifier::VerifyParameters p;
  p.install_root = install_root;
  p.selected_tags = tags;
  p.exclude_patterns = path_patterns(deletion_exceptions);
  p.unknown_exclude_patterns = path_patterns(unknown_exclusions);
  // The result holds its own reference to the database, and a full repair needs the only one.
  // Parameters built here must be gone before a repair starts; in VerifyInstall they are a local
  // that ends with the coroutine.
  p.database = std::move(database);
  p.manifest = std::move(manifest);
  p.exclude_unknown_paths = switches[0] != 0;
  p.collect_known_paths = switches[1] != 0;
  p.correct_path_case = switches[2] != 0;
  p.check_chunk_consistency = true;
  p.tolerate_scan_errors = full_repair;
  p.check_executable_bit = switches[3] != 0;
  return p;
}

repairer::RepairSettings repair_settings(const PatcherConfig& config,
                                         std::shared_ptr<::patcher::events::EventEmitter> emitter,
                                         runtime::BlockingPool& pool) {
  repairer::RepairSettings s;
  s.io_retry = config.file_retry();
  {
    // The braces end the span right after the emitter is handed over, so the settings filled in
    // below are not part of it.
    log::Span span(log::Level::Info, "patcher::patch::rechunker", "PatchRechunker::Job::Job", {log::field("category", "cpu")});
    s.job.event_emitter = std::move(emitter);
  }
  s.database_setting = config.database_open_options();
  s.retry_min_delay_seconds = config.file_retry_first_delay_secs;
  s.retry_max_delay_seconds = config.file_retry_max_delay_secs;
  s.retry_count = config.file_retry_count;
  s.rechunk_concurrency = config.repair_concurrency();
  // A plain pointer without ownership: the pool must outlive the settings. PerformRepair passes
  // the pool that the updater holds through its shared_ptr.
  s.blocking_pool = &pool;
  s.file_system = config.file_system;
  return s;
}

// The path ids go on to the planner as kept_path_ids in either case. Without a snapshot,
// planner_input stays at its default, PlanningInputDatabase, and verify_and_repair relies on that
// type to decide whether the chunk rows read in the background can be used.
PreparedPlanInputs planner_inputs_of(VerificationResult& verification, bool keep_snapshot) {
  PreparedPlanInputs out;
  out.path_map.reserve(verification.excluded_paths.size());
  for (std::int64_t id : verification.excluded_paths) out.path_map.push_back(static_cast<std::uint64_t>(id));
  if (keep_snapshot && verification.database_snapshot && verification.database_snapshot->files) {
    database::FileSnapshot snapshot;
    snapshot.database = verification.database_snapshot->database;
    snapshot.rows = verification.database_snapshot->files;
    out.planner_input = std::move(snapshot);
  }
  return out;
}

// Files, not failed checks: a file of another size and time is one file.
std::size_t distinct(std::vector<std::int64_t> ids) {
  // std::unique drops equal neighbours only, so the ids are sorted first; the vector is a copy,
  // and the caller's order is untouched. The ids 7, 3, 7 become 3, 7, 7 and count as 2; an empty
  // list counts as 0.
  std::sort(ids.begin(), ids.end());
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// Repeats are removed within each list, not across them: an id that stands in two of the lists is
// counted in both numbers.
std::string verify_failed_message(const VerificationResult& r) {
  return fmt::format(
      "Install failed to verify due to {} missing files, {} inconsistent files, {} extra files and {} extra directories",
      distinct(r.missing_files), distinct(r.inconsistent_files), distinct(r.extra_files), distinct(r.extra_directories));
}

// The handles and inputs are taken by value and live in the coroutine frame, but config and pool
// are references: the caller must keep both alive until the plan is returned.
boost::asio::awaitable<PatcherResult<planner::PatchPlan>> run_planner(
    std::shared_ptr<database::PatchDatabase> database, std::shared_ptr<const PatchManifestReader> manifest,
    const PatcherConfig& config, runtime::BlockingPool& pool, PlannerInputs inputs, database::PlanningInput input,
    runtime::CancellationToken cancellation, planner::PendingSourceChunks pending_source_chunks) {
  planner::PatchPlanner planner(std::move(database), std::move(manifest), config.planner(), pool);
  planner.install_tags = std::move(inputs.install_tags);
  planner.update_tags = std::move(inputs.update_tags);
  planner.update_patterns = pattern_texts(inputs.update_patterns);
  planner.unknown_exclude_patterns = pattern_texts(inputs.unknown_exclusions);
  planner.kept_path_ids = std::move(inputs.path_map);
  // With a worker_concurrency of 1 the path conflict check is off; with other values it is on.
  planner.check_path_conflicts = config.worker_concurrency != 1;
  planner.symlink_directory_mode = 0;
  planner.pending_source_chunks = std::move(pending_source_chunks);
  // Awaited here rather than passed on as an awaitable, because planner is a local of this frame
  // and must live until the plan is complete.
  co_return co_await planner::generate_plan_with_inputs(std::move(input), planner, std::move(cancellation));
}

// An install that disagrees with its manifest is not an error here: it comes back as a value whose
// clean() is false. An error means that the verification itself failed, so a caller that needs a
// matching install has to test both.
boost::asio::awaitable<PatcherResult<VerificationResult>> PatchUpdater::VerifyInstall(
    const PatchUpdateParameters& parameters, runtime::CancellationToken cancellation, bool full_repair,
    std::shared_ptr<verifier::ListingAhead> listed_ahead,
    std::shared_ptr<const verifier::DatabaseScansAhead> database_scans_ahead) const {
  log::info(kUpdaterTarget, fmt::format("Verifying install {}", parameters.install_root));
  verifier::VerifyContext context;
  context.event_emitter = event_emitter;
  context.blocking_pool = pool.get();
  // The snapshot serves as the planner's input after a clean first verification. No planner
  // follows the verification for a full repair, so none is kept there.
  context.keep_database_snapshot = !full_repair;
  context.listed_ahead = std::move(listed_ahead);
  context.database_scans_ahead = std::move(database_scans_ahead);
  auto p = verify_parameters(parameters.install_root, parameters.install_tags, parameters.deletion_exceptions,
                             parameters.unknown_exclusions, parameters.database, parameters.manifest,
                             parameters.verifier_switches, full_repair);
  auto result = co_await verifier::Verify(cancellation, context, p);
  co_return result;
}

boost::asio::awaitable<PatcherResult<void>> PatchUpdater::PerformRepair(VerificationResult verification,
                                                                        PatchUpdateParameters& parameters,
                                                                        runtime::CancellationToken cancellation,
                                                                        bool full) const {
  log::info(kUpdaterTarget, fmt::format("Performing {} of install at {}", full ? "full repair" : "partial repair",
                                        parameters.install_root));
  // The verification must not keep the database alive through its snapshot.
  verification.database_snapshot.reset();
  repairer::PatchRepairer repair;
  repair.install_root = parameters.install_root;
  repair.verification = std::move(verification);
  // From here until the handle is put back, parameters.database is null, so nothing may use the
  // parameters' database while the repair runs.
  repair.database = std::move(parameters.database);
  repair.manifest = parameters.manifest;
  repair.begin_repair_progress = parameters.repair_progress_callback;
  repair.full_repair = full;
  repair.verify_flag = parameters.verifier_switches[3] != 0;
  auto settings_for_repair = repair_settings(*settings, event_emitter, *pool);
  auto result = co_await repairer::PatchRepairer::Repair(repair, settings_for_repair, std::move(cancellation));
  // Done before the result is looked at, so a failed repair hands back its handle too. It need not
  // be the handle that went in, which is why prepare_plan tests it for null after this step.
  parameters.database = std::move(repair.database);
  co_return result;
}

// There are three outcomes. A clean install yields the path ids and, if kept, the snapshot with
// its chunk rows. An install that disagrees is repaired partially and yields the path ids alone. A
// failed verification, a failed repair, or a needed repair that is not allowed yields an error.
boost::asio::awaitable<PatcherResult<PreparedPlanInputs>> verify_and_repair(const PatchUpdater& updater,
                                                                           PatchUpdateParameters& parameters,
                                                                           runtime::CancellationToken cancellation) {
  // The planner's chunk rows are read while the install is verified, off
  // the path of an up-to-date install. A clean verification writes nothing,
  // so they are the rows the planner would read after it; otherwise they are
  // dropped (and the read is always over before a repair writes).
  // When the database was read ahead (while the manifest loaded), those
  // reads are these.
  const runtime::CancellationToken read_token = cancellation.child();
  std::shared_ptr<ChunkRowsDone> chunks_done;
  std::shared_ptr<const verifier::DatabaseScansAhead> scans_ahead;
  const auto ahead = std::exchange(parameters.database_ahead, nullptr);
  // Reads made ahead count only if they come from the very database this update uses. With another
  // handle they are ignored, and the rows are read afresh below.
  if (ahead && parameters.database && ahead->database() == parameters.database.get()) {
    chunks_done = ahead->chunk_rows();
    scans_ahead = ahead->scans();
  } else if (parameters.database) {
    // Nothing joins a detached coroutine, so chunks_done is the sign that its read is over. The
    // paths below either wait for it or hand it on to prepare_plan; a new return between them has
    // to do the same.
    chunks_done = std::make_shared<ChunkRowsDone>();
    ::runtime::async::co_spawn(co_await boost::asio::this_coro::executor,
                               read_chunk_rows(parameters.database, read_token, chunks_done), boost::asio::detached);
  } else {
    chunks_done = std::make_shared<ChunkRowsDone>();
    // Without a database no read is started. A result set in advance lets the waits below finish
    // instead of waiting for a read that never comes.
    chunks_done->set(ChunkRows{std::unexpected(PatcherError::cancelled())});
  }
  // The listing is moved out of the parameters, since it describes the install before any repair.
  // scans_ahead is passed as a copy because it is tested again below.
  auto verified = co_await updater.VerifyInstall(parameters, cancellation, false,
                                                 std::exchange(parameters.listed_ahead, nullptr), scans_ahead);
  if (!verified || !verified->clean()) {
    // Only the child token is cancelled: the read stops early, while the repair below goes on
    // under the update's own token.
    read_token.cancel();
    // Reads made ahead were not started with read_token and need their own cancel. scans_ahead is
    // set only in the branch where ahead is not null, so testing it covers both.
    if (scans_ahead) ahead->cancel_reads();
  }
  if (verified && verified->clean()) {
    PreparedPlanInputs inputs = planner_inputs_of(*verified, true);
    // The planner selects its target files while the rows are still read
    // (they are often the last of the database's reads) and takes them
    // then; a failed read is left to the planner, which reads them again
    // and reports its own error.
    if (std::holds_alternative<database::FileSnapshot>(inputs.planner_input)) {
      inputs.source_chunks = std::move(chunks_done);
    } else {
      (void)co_await ChunkRowsDone::wait(chunks_done);
    }
    co_return inputs;
  }
  (void)co_await ChunkRowsDone::wait(chunks_done);
  if (!verified) {
    co_return std::unexpected(PatcherError::with_context(
        fmt::format("Error verifying install at {}", parameters.install_root), std::move(verified.error())));
  }
  PatcherError failure = PatcherError::PatchUpdater{
      {updater_error::VerifyFailed{VerifyFailureKind::RepairRequired, verify_failed_message(*verified)}}};
  // Without permission to repair, the caller gets the RepairRequired failure with its counts, and
  // no VerificationFailed event is emitted.
  if (!parameters.repair_allowed) co_return std::unexpected(std::move(failure));
  const std::string reason = failure.to_string();
  updater.event_emitter->emit(ev::VerificationFailed{reason});
  log::error(kPreparationTarget, reason);
  // Taken before verified is moved into the repair. The snapshot is left out because the repair
  // may change the rows it was read from; the planner then reads the database itself.
  auto inputs = planner_inputs_of(*verified, false);
  auto repaired = co_await updater.PerformRepair(std::move(*verified), parameters, cancellation, false);
  if (!repaired) {
    co_return std::unexpected(PatcherError::with_context(
        fmt::format("Error performing partial repair of {}", parameters.install_root), std::move(repaired.error())));
  }
  co_return inputs;
}

namespace {

// The shared_ptr is a by-value parameter, so the coroutine frame keeps the pending read's state
// alive even if the callable that started it is destroyed first.
boost::asio::awaitable<PatcherResult<std::vector<database::SourceChunkRow>>> take_chunk_rows(
    std::shared_ptr<ChunkRowsDone> done) {
  ChunkRows rows = co_await ChunkRowsDone::wait(done);
  co_return std::move(rows.value);
}

}  // namespace

boost::asio::awaitable<PatcherResult<std::shared_ptr<const planner::PatchPlan>>> prepare_plan(
    runtime::CancellationToken cancellation, const PatchUpdater& updater, PatchUpdateParameters& parameters) {
  if (cancellation.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  auto prepared = co_await verify_and_repair(updater, parameters, cancellation);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  log::info(kPreparationTarget, "Creating update plan");
  // Tested after verify_and_repair and not before it, because a partial repair replaces the handle
  // in the parameters.
  if (!parameters.database) co_return std::unexpected(updater_error_value(updater_error::DatabaseNull{}));
  if (!parameters.manifest) co_return std::unexpected(updater_error_value(updater_error::ManifestNull{}));
  // The lists are copied, not moved: if the update fails later, Update verifies the install again
  // with the same parameters.
  PlannerInputs inputs{parameters.install_tags, parameters.update_tags, parameters.update_patterns,
                       parameters.unknown_exclusions, std::move(prepared->path_map)};
  // The rows read beside the verification, when they still come: the
  // planner takes them once it needs them; were they not taken (a planner
  // that failed first), their read is waited for here, before anything
  // writes to the database.
  const std::shared_ptr<ChunkRowsDone> pending = std::move(prepared->source_chunks);
  // The flag is shared because source_chunks is moved into the planner, and the lambda may be
  // copied on the way. A captured copy of a plain bool would leave the test below reading false
  // even after the rows were taken.
  auto taken = std::make_shared<bool>(false);
  planner::PendingSourceChunks source_chunks;
  if (pending) {
    source_chunks = [pending, taken] {
      *taken = true;
      return take_chunk_rows(pending);
    };
  }
  auto plan = co_await run_planner(parameters.database, parameters.manifest, *updater.settings, *updater.pool,
                                   std::move(inputs), std::move(prepared->planner_input), cancellation,
                                   std::move(source_chunks));
  if (pending && !*taken) (void)co_await ChunkRowsDone::wait(pending);
  if (!plan) co_return std::unexpected(PatcherError::with_context("Error creating update plan", std::move(plan.error())));
  co_return std::make_shared<const planner::PatchPlan>(std::move(*plan));
}

boost::asio::awaitable<PatcherResult<void>> PatchUpdater::PerformUpdate(PatchUpdateParameters& parameters,
                                                                        runtime::CancellationToken cancellation) const {
  auto planned = co_await prepare_plan(cancellation, *this, parameters);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  std::shared_ptr<const planner::PatchPlan> plan = std::move(*planned);
  if (!parameters.database) co_return std::unexpected(updater_error_value(updater_error::DatabaseNull{}));
  if (!parameters.manifest) co_return std::unexpected(updater_error_value(updater_error::ManifestNull{}));
  log::info(kUpdaterTarget,
            fmt::format("Update plan: file_plans={} slices={} chunk_entries={} external_chunks={} remove_entries={}",
                        plan->file_plans.size(), plan->slice_plans.size(), plan->chunk_entries.size(),
                        plan->download_chunk_ids.size(), plan->remove_plans.size()));
  // Comes before the has_work test, so a cancelled run with an empty plan reports cancellation and
  // not success.
  if (cancellation.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  if (!plan->has_work()) {
    log::info(kUpdaterTarget, fmt::format("Product install at {} is up-to-date", parameters.install_root));
    co_return PatcherResult<void>{};
  }
  // Both the pointer and the function it points to may be empty, and calling an empty
  // std::function throws. The callback runs only for a plan that has work, before anything is
  // executed.
  if (parameters.plan_ready_callback && *parameters.plan_ready_callback) (*parameters.plan_ready_callback)(*plan);

  // Declared outside the block so that the outcome survives the executor, the inputs and the
  // context, which end with it. A failure in set_up_execution is stored here as well and gets the
  // same context message as a failed run.
  PatcherResult<void> executed;
  {
    executor::PatchExecutor executor(settings->executor(), event_emitter, chunk_cache);
    executor::ExecutionInputs in;
    in.install_root = parameters.install_root;
    in.plan = plan;
    // Shared, not moved: after a failed run Update needs the handle again, for its verification
    // and the full repair.
    in.database = parameters.database;
    in.manifest = parameters.manifest;
    in.operation_token = cancellation;
    in.pool = pool;
    in.file_system = settings->file_system;
    in.downloads = {endpoint_groups, download_context, patcher_download::system_chunk_digests(),
                    settings->chunk_queue()};
    auto context = executor::set_up_execution(executor, std::move(in));
    if (!context) {
      executed = std::unexpected(std::move(context.error()));
    } else {
      executor::PlanRunOptions options;
      options.job_concurrency = settings->worker_concurrency;
      executed = co_await executor::execute_plan(executor, std::move(*context), options);
    }
  }
  if (!executed) {
    co_return std::unexpected(PatcherError::with_context("Error performing update", std::move(executed.error())));
  }
  // The id is padded to 16 uppercase hexadecimal digits, so 0x1F is logged as 000000000000001F.
  log::info(kUpdaterTarget, fmt::format("Update of {} to release {:016X} completed successfully",
                                        parameters.install_root, parameters.manifest->manifest_id()));
  co_return PatcherResult<void>{};
}

boost::asio::awaitable<PatcherResult<void>> PatchUpdater::Update(PatchUpdateParameters& parameters,
                                                                 runtime::CancellationToken cancellation) const {
  // Both handles are tested before any work, so a null one returns its own error without a
  // verification or a repair being started.
  if (!parameters.database) co_return std::unexpected(updater_error_value(updater_error::DatabaseNull{}));
  if (!parameters.manifest) co_return std::unexpected(updater_error_value(updater_error::ManifestNull{}));
  auto updated = co_await PerformUpdate(parameters, cancellation);
  if (updated) co_return updated;
  PatcherError failure = std::move(updated.error());
  if (!parameters.repair_allowed || !is_repairable_update_error(failure)) co_return std::unexpected(std::move(failure));

  const std::string reason = failure.to_string();
  event_emitter->emit(ev::RepairStarting{reason});
  log::error(kUpdaterTarget, reason);
  // Nothing read ahead is passed this time: the failed update may have changed files and rows
  // since, so the install is listed and the database scanned anew.
  auto verified = co_await VerifyInstall(parameters, cancellation, true);
  if (!verified) {
    co_return std::unexpected(PatcherError::with_context(
        fmt::format("Error verifying install at {}", parameters.install_root), std::move(verified.error())));
  }
  // The result is not tested for clean(): the full repair runs even when this verification finds
  // no difference.
  auto repaired = co_await PerformRepair(std::move(*verified), parameters, cancellation, true);
  if (!repaired) {
    co_return std::unexpected(PatcherError::with_context(
        fmt::format("Error performing full repair of {}", parameters.install_root), std::move(repaired.error())));
  }
  // Reached only when verification and repair both succeeded; if one of them fails, its error is
  // returned in place of the update's. Success from Update thus means that the update itself
  // completed, never just that a repair did.
  co_return std::unexpected(std::move(failure));
}

}  // namespace patcher::patch::updater
