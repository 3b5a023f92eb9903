/*
 * Schedules and runs the jobs that write a plan's files and links. execute_write_plans first
 * checks the plan's ranges, indexes and paths and sorts the jobs into ready and held, then loops:
 * fill the free slots, wait for one job to end, release what it was holding back. run_job sends
 * each job to execute_symlink_plan or execute_file_plan; the latter applies the file plan, settles
 * the file's row and then reports completion. The jobs share one PhaseContext, whose token carries
 * a failure to the others, while the scheduling tables are touched by the loop alone.
 */
#include "patcher/patch/executor/phases/write_phase.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "patcher/patch/executor/phases/install_io.hpp"
#include "patcher/patch/executor/phases/job_set.hpp"
#include "patcher/patch/executor/phases/retry_step.hpp"
#include "patcher/patch/executor/pipeline/file_watchdog.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

using boost::asio::awaitable;
using planner::format_id;

// The plan index travels with the job, so that the list of path ids waiting on it can be found
// again when it ends.
struct WriteJob {
  std::string path;
  std::uint64_t path_id = 0;
  std::uint64_t file_plan_index = 0;
  bool has_symlink_target = false;
  std::uint8_t is_symlink_directory = 0;
};

using ReadyKey = std::pair<std::uint8_t, std::uint64_t>;

// The half-open range of a plan's entries in dependency_path_ids. Those ids name the jobs that
// wait for this plan, not the ones it waits for.
PatcherResult<std::pair<std::uint64_t, std::uint64_t>> dependency_range(const planner::PatchPlan& plan,
                                                                        const planner::FilePlan& file_plan) {
  const std::uint64_t start = file_plan.dependency_start;
  const std::uint64_t end = start + file_plan.dependency_count;
  // An end equal to the table's size is still valid: start 4 and count 2 fit a table of 6, count 3
  // does not.
  if (end > plan.dependency_path_ids.size()) {
    return std::unexpected(PatcherError::invalid_state(fmt::format("Dependency path id range out of bounds: {}..{} (len={})",
                                                                   start, end, plan.dependency_path_ids.size())));
  }
  return std::pair{start, end};
}

// The span closes as the function returns, so it marks a moment in the trace and does not measure
// the job.
void mark_write_job(const char* name, const WriteJob& job) {
  runtime::log::Span mark(runtime::log::Level::Info, kWritePlansTarget, name,
                          {runtime::log::field("category", "cpu"), runtime::log::field("path_id", format_id(job.path_id)),
                           runtime::log::field("path", job.path)});
}

// Takes its own share of the context: the plan functions receive it by reference and stay
// suspended on it, so this frame has to keep it alive.
awaitable<PatcherResult<void>> run_job(std::shared_ptr<PhaseContext> context, WriteJob job) {
  mark_write_job("Start write file job", job);
  PatcherResult<void> result;
  if (job.has_symlink_target) {
    runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::executor::pipeline::symlink",
                            "PatchExecutor::ExecuteSymlinkPlan",
                            {runtime::log::field("category", "cpu"), runtime::log::field("path", job.path)});
    result = co_await execute_symlink_plan(*context, job.path, job.file_plan_index);
  } else {
    result = co_await execute_file_plan(*context, job.path, job.file_plan_index);
  }
  mark_write_job("Complete write file job", job);
  co_return result;
}

// An unset or unparsable variable turns the queue summaries off.
std::optional<std::chrono::milliseconds> write_queue_diag_interval() {
  auto ms = settings::parse_millis(settings::environment_value("patcher_WRITE_QUEUE_DIAG_MS"));
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace

// Failures before the application return at once. After it, a failed job may still have changed
// the file, so the row's stats are brought up to date before the failure is returned.
awaitable<PatcherResult<void>> execute_file_plan(const PhaseContext& context, std::string path,
                                                 std::uint64_t file_plan_index) {
  const auto& plan = *context.plan;
  if (file_plan_index >= plan.file_plans.size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("File plan index out of bounds for executor execute_file_plan: {}", file_plan_index)));
  }
  const auto& file_plan = plan.file_plans[file_plan_index];
  const auto* files = context.manifest->files();
  if (!files) co_return std::unexpected(PatcherError::invalid_state("Manifest files table missing for executor execute_file_plan"));
  if (file_plan.manifest_file_index >= files->size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("Manifest file index out of bounds for executor execute_file_plan: {} (len={})",
                    file_plan.manifest_file_index, files->size())));
  }
  const File& target = (*files)[file_plan.manifest_file_index];
  context.emit(events::event::FileStarted{path, file_plan.path_id, target.size, std::uint8_t(target.chunk_ids.empty() ? 0 : 1)});
  runtime::log::debug(kFileTarget, fmt::format("Processing {}-byte file {}", target.size, path));

  auto watchdog = FileWatchdog::start(co_await boost::asio::this_coro::executor, "file_plan", path,
                                      planner::to_signed(file_plan.path_id), settings::file_watchdog_ms(),
                                      file_plan_stage_name);
  auto stage = [&](std::uint8_t s) {
    // There may be no watchdog to tell, so stage changes go through this check.
    if (watchdog) watchdog->mark_stage(s);
  };
  stage(0);

  stage(1);  // the directory is made with the open

  const ChunkingParameterSet* parameters = nullptr;
  if (const auto* sets = context.manifest->chunking_parameters()) {
    for (const auto& set : *sets) {
      if (set.id == target.chunking_parameter_set_id) {
        parameters = &set;
        break;
      }
    }
  }
  // Without its parameter set the row's chunking columns cannot be filled, so the job stops before
  // the application touches the file.
  if (!parameters) {
    co_return std::unexpected(PatcherError::invalid_data(
        fmt::format("Missing chunking parameter set id {} for file {}", target.chunking_parameter_set_id, path)));
  }
  const FileRowFields fields{path,
                             planner::to_signed(file_plan.path_id),
                             parameters->version,
                             parameters->min_chunk_size,
                             parameters->chunk_size,
                             parameters->max_chunk_size,
                             target.file_type};
  stage(2);

  // The application looks the row up once the target is open, and writes it
  // back in the same database task.
  database::FileRow row;
  fields.apply_to(row);
  ApplyExtras extras;
  // The application reads the columns through this pointer; `fields` lives in this coroutine's
  // frame and so outlasts the call.
  extras.look_up = &fields;
  extras.make_directory = true;
  PatcherResult<void> applied;
  {
    runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::executor::pipeline::file",
                            "PatchExecutor::ApplyFilePlanAndUpdateDatabase",
                            {runtime::log::field("category", "cpu"), runtime::log::field("path", path)});
    applied = co_await apply_file_plan_and_update_database(context, path, row, file_plan_index, &extras);
  }
  // With the directory not made or the row not read there is nothing to record stats over, so the
  // failure goes back as it is.
  if (!applied && (extras.lookup_failed || extras.directory_failed)) co_return applied;
  if (!extras.row_ready) {
    // Failed before the lookup: the stats are recorded over the row the
    // database holds.
    auto existing = co_await context.database->GetFile(planner::to_signed(file_plan.path_id));
    // The lookup's own error is just logged; the caller gets the application's failure, which came
    // first.
    if (!existing) {
      auto logged = std::move(existing.error()).context("Error looking up source file").context(
          fmt::format("Error processing file {}", path));
      runtime::log::error(kFileTarget, logged.to_string());
      co_return applied;
    }
    // A file the database does not know yet starts from an empty row. The job's columns go on top
    // in either case, since the row read back may hold older values.
    row = existing->value_or(database::FileRow{});
    fields.apply_to(row);
  }
  // The full path was checked by the application; a refused path has no stats.
  auto full = extras.full_path ? PatcherResult<std::filesystem::path>(std::move(*extras.full_path))
                               : full_path(context, path);
  // The file's content is in place but its row is not, which counts as a failure of the job.
  if (applied && extras.recording_failed) {
    co_return std::unexpected(std::move(*extras.recording_failed).context("Error updating file in database"));
  }
  // A row written as the file ends, after its only slice, is not written again.
  if (full && !(applied && extras.recorded)) {
    // After a failed application a stats error is only logged, so it cannot replace the first
    // failure. After a successful one the status already read is passed on, which saves a second
    // read.
    auto stats = co_await update_file_stats(context, *full, row, applied.has_value(),
                                            applied ? extras.final_status : std::nullopt);
    if (applied && !stats) co_return stats;
  }
  if (!applied) co_return applied;
  stage(3);

  // Completion is announced after the row is settled, so a listener does not hear of a file whose
  // recording failed.
  context.emit(events::event::FileCompleted{path, file_plan.path_id});
  runtime::log::debug(kFileTarget, fmt::format("Wrote {}-byte file {}", target.size, path));
  stage(4);
  co_return PatcherResult<void>{};
}

awaitable<PatcherResult<void>> execute_write_plans(std::shared_ptr<PhaseContext> context) {
  const auto& plan = *context->plan;
  const auto* files = context->manifest->files();
  if (!files) co_return std::unexpected(PatcherError::invalid_state("Manifest files table missing for execute_write_plans"));
  ManifestPaths paths(*context->manifest);

  // For each waiting path id, how many listings by unfinished plans remain. Entries are counted
  // down but not erased.
  std::unordered_map<std::uint64_t, std::uint64_t> dependency_counts;
  std::unordered_map<std::uint64_t, WriteJob> held_jobs;
  std::unordered_map<std::uint64_t, std::string> job_paths;
  // Ordered by the directory link flag, then by plan index: plan 7 with flag 0 starts before plan
  // 2 with flag 1.
  std::map<ReadyKey, WriteJob> ready_jobs;

  // The counts need a full pass of their own, because a later plan may list the path id of an
  // earlier one.
  for (const auto& file_plan : plan.file_plans) {
    if (file_plan.dependency_count == 0) continue;
    auto range = dependency_range(plan, file_plan);
    if (!range) co_return std::unexpected(std::move(range.error()));
    // Counted per listing: if two plans each list id 9, its count is 2 and both must complete. A
    // plan listing an id twice also takes two off when it ends.
    for (auto i = range->first; i < range->second; ++i) ++dependency_counts[plan.dependency_path_ids[i]];
  }
  for (std::uint64_t index = 0; index < plan.file_plans.size(); ++index) {
    const auto& file_plan = plan.file_plans[index];
    if (file_plan.manifest_file_index >= files->size()) {
      co_return std::unexpected(PatcherError::invalid_state(
          fmt::format("Manifest file index out of bounds: {} (len={})", file_plan.manifest_file_index, files->size())));
    }
    const File& file = (*files)[file_plan.manifest_file_index];
    WriteJob job{{}, file_plan.path_id, index, file.is_symlink(), file.is_symlink_directory};
    if (!file.name.empty()) {
      auto path = paths.file_path(file);
      // No job has been started yet, so an error here can return directly without waiting for
      // anything.
      if (!path) co_return std::unexpected(std::move(path.error()));
      job.path = std::move(*path);
    }
    job_paths[job.path_id] = job.path;
    if (dependency_counts.contains(job.path_id)) {
      held_jobs.insert_or_assign(job.path_id, std::move(job));
    } else {
      runtime::log::debug(kWritePlansTarget, fmt::format("Queueing job to write file {}", job.path));
      ReadyKey key{job.is_symlink_directory, index};
      ready_jobs.emplace(key, std::move(job));
    }
  }

  const auto summary_interval = write_queue_diag_interval();
  auto last_summary = std::chrono::steady_clock::now();
  const std::uint64_t permits = context->concurrency();
  JobSet<WriteJob> running(co_await boost::asio::this_coro::executor);
  std::optional<PatcherError> first_error;

  for (;;) {
    // Checked once per turn of the loop, so the interval is a minimum: while no job ends, no
    // summary is written.
    if (summary_interval && (!ready_jobs.empty() || running.running() > 0)) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_summary >= *summary_interval) {
        runtime::log::info("patcher::write_queue", "Write queue summary",
                           {runtime::log::field("ready", ready_jobs.size()), runtime::log::field("pending", held_jobs.size()),
                            runtime::log::field("in_flight", running.running())});
        last_summary = now;
      }
    }
    // After the first error nothing new starts, and the loop goes on just to collect the jobs
    // still running.
    while (!first_error && !ready_jobs.empty() && running.running() < permits) {
      auto node = ready_jobs.extract(ready_jobs.begin());
      WriteJob job = std::move(node.mapped());
      // The job itself moves into the coroutine; this copy comes back as the key of the ended
      // entry and tells which plan completed.
      WriteJob key = job;
      running.start(std::move(key), run_job(context, std::move(job)));
    }
    // Reached when all work is done, when the running jobs have drained after an error, or when
    // only held jobs are left. The checks below the loop tell these apart.
    if (running.running() == 0) break;
    // Declared outside the block so the result outlives the span, which measures the wait alone.
    std::optional<JobSet<WriteJob>::Ended> waited;
    {
      runtime::log::Span wait(runtime::log::Level::Info, kWritePlansTarget,
                              first_error ? "PatchExecutor::ExecuteWritePlansConcurrent::WaitExit"
                                          : "PatchExecutor::ExecuteWritePlansConcurrent::Wait",
                              {runtime::log::field("category", "wait")});
      waited.emplace(co_await running.next());
    }
    auto& ended = *waited;
    if (!ended.result) {
      // Later failures are dropped, as many may just be the effect of the cancellation set off
      // here; the caller sees the original cause.
      if (!first_error) {
        context->token.cancel();
        first_error = std::move(ended.result.error());
        if (running.running() > 0) {
          runtime::log::info(kWritePlansTarget,
                             fmt::format("Waiting for {} jobs to complete before returning error", running.running()));
        }
      }
      continue;
    }
    // The job succeeded but the token was fired from elsewhere. This holds for the last job too:
    // the phase then reports Cancelled although every file was written.
    if (!first_error && context->token.is_cancelled()) {
      // Collect the jobs already dispatched before reporting.
      first_error = PatcherError::cancelled();
      continue;
    }
    if (first_error) continue;
    const auto& job = ended.key;
    if (job.file_plan_index >= plan.file_plans.size()) {
      context->token.cancel();
      first_error = PatcherError::invalid_state("Write job file plan index invalid");
      continue;
    }
    auto range = dependency_range(plan, plan.file_plans[job.file_plan_index]);
    if (!range) {
      context->token.cancel();
      first_error = std::move(range.error());
      continue;
    }
    // No plan lists any path id, so there is nothing to release.
    if (dependency_counts.empty()) continue;
    for (auto i = range->first; i < range->second; ++i) {
      const auto waiting = plan.dependency_path_ids[i];
      auto count = dependency_counts.find(waiting);
      if (count == dependency_counts.end()) continue;
      // The first test keeps the unsigned count from wrapping below zero. With a count of 2, the
      // first completion leaves 1 and the job stays held; the second leaves 0 and falls through to
      // the release.
      if (count->second > 0 && --count->second > 0) {
        if (auto p = job_paths.find(waiting); p != job_paths.end()) {
          runtime::log::debug(kWritePlansTarget,
                              fmt::format("Waiting for {} more dependencies to complete before queueing job to write file {}",
                                          count->second, p->second));
        }
        continue;
      }
      auto held = held_jobs.find(waiting);
      // The listed id may belong to no job, or its job may have been released already.
      if (held == held_jobs.end()) continue;
      WriteJob released = std::move(held->second);
      held_jobs.erase(held);
      runtime::log::debug(kWritePlansTarget, fmt::format("Queueing dependent job to write file {}", released.path));
      // A released job takes its original place in the order: plan 3 goes ahead of a ready plan 10
      // with the same flag.
      ReadyKey key{released.is_symlink_directory, released.file_plan_index};
      ready_jobs.emplace(key, std::move(released));
    }
  }

  if (first_error) co_return std::unexpected(std::move(*first_error));
  // For example, two plans listing each other's path id: both are held, neither can start, and the
  // loop ends with them still here.
  if (!held_jobs.empty()) {
    // Name the held job of the lowest path id, so the text does not depend on hashing.
    auto example = std::min_element(held_jobs.begin(), held_jobs.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("Write dependency graph stalled with {} pending tasks (example: {} ({}))", held_jobs.size(),
                    example->second.path, format_id(example->first))));
  }
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor::phases
