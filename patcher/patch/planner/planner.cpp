/*
 * Drives one planning call from input check to finished plan, as a chain of coroutines whose heavy
 * steps go to the blocking pool through run_cpu. generate_plan_with_inputs builds a Generation
 * (working state) and a PatchPlan (result), and planning_body passes both through the steps as
 * shared pointers. prepare_files selects the target and source files while the manifest index is
 * made beside it; the target chunks are then collected, file plans assembled and dependencies
 * worked out. A step starts only after the one before it succeeded, because later steps read what
 * earlier ones left in the two objects. Failures come back as PatcherError values, many with the
 * failing stage as context.
 */
#include "patcher/patch/planner/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "patcher/patch/database/planner_reads.hpp"
#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/patch/planner/file_jobs.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::planner {

namespace asio = boost::asio;
using runtime::CancellationToken;
using runtime::async::Completion;
namespace log = runtime::log;

namespace {
constexpr std::string_view kPlanPreparationTarget = "patcher::patch::planner::preparation";
constexpr std::string_view kPlanGenerationStateTarget = "patcher::patch::planner::generation_state";
const log::Field kPlanCpuCategory{"category", "cpu", log::FieldKind::Text};
}  // namespace

PatchPlanner::PatchPlanner(std::shared_ptr<const database::PatchDatabase> database,
                           std::shared_ptr<const PatchManifestReader> reader, PlannerSettings settings,
                           runtime::BlockingPool& pool)
    : database_(std::move(database)), reader_(std::move(reader)), settings_(settings), pool_(&pool) {}

namespace {

using IndexResult = PatcherResult<std::shared_ptr<const ManifestChunkIndex>>;
// What index_branch leaves for prepare_files: the finished index, or the error that ended it.
struct IndexSlot {
  IndexResult value;
};

// Runs fn on the blocking pool and folds two layers of result into one. The outer layer says
// whether the pool ran the task to its end, the inner one is what fn itself returned. A cancelled
// task becomes PatcherError::cancelled, so callers can tell it from a real failure; other pool
// failures become an invalid-state error, with the join failure's description where there is one.
template <class F>
asio::awaitable<PatcherResult<void>> run_cpu(runtime::BlockingPool& pool, CancellationToken token, F fn) {
  auto outcome = co_await runtime::run_blocking(pool, std::move(token), std::move(fn));
  if (!outcome) {
    if (outcome.error().kind == runtime::BlockingErrorKind::Cancelled) co_return std::unexpected(PatcherError::cancelled());
    co_return std::unexpected(PatcherError::invalid_state(
        "Planner task failed: " + (outcome.error().join_failure ? outcome.error().join_failure->description : "")));
  }
  co_return std::move(*outcome);
}

// Runs detached, so it takes shared handles by value and reports only through the completion.
// prepare_files must wait on that completion, since nothing else tells it that this coroutine has
// ended.
asio::awaitable<void> index_branch(runtime::BlockingPool& pool, ManifestCpuTask::ReaderRef reader, CancellationToken token,
                                   std::shared_ptr<Completion<IndexSlot>> done) {
  auto result = co_await ManifestCpuTask::Run(pool, std::move(reader), std::move(token));
  done->set(IndexSlot{std::move(result)});
}

// Compares ownership rather than addresses, so the weak handle need not be locked and an expired
// one still compares by the object it once shared. Two empty handles count as the same database.
bool same_database(const std::weak_ptr<const database::PatchDatabase>& input,
                   const std::shared_ptr<const database::PatchDatabase>& planner) {
  return !input.owner_before(planner) && !planner.owner_before(input);
}

// Puts the stage's context on an error and passes success through unchanged. Cancellation gets the
// context like any other error.
PatcherResult<void> wrap(PatcherResult<void> result, const char* context) {
  if (result) return result;
  return std::unexpected(PatcherError::with_context(context, std::move(result.error())));
}

// Selects the target files first, then obtains the installation's rows and matches them in
// materialize. The two halves use different context texts, so an error shows which one failed.
asio::awaitable<PatcherResult<void>> select_files(PlanningInput input, const PatchPlanner& planner,
                                                  std::shared_ptr<Generation> gen, std::shared_ptr<PatchPlan> plan) {
  // The lambda holds its own references to gen and plan, which keeps both alive for as long as the
  // pool runs it.
  auto selected = co_await run_cpu(planner.pool(), gen->token,
                                   [gen, plan](const CancellationToken&) { return select_target_files(*gen, *plan); });
  if (!selected) co_return wrap(std::move(selected), "Error finding target files");
  // A PlanningInputSnapshot already carries its rows and can be planned without a database; other
  // kinds of input still need one to read from.
  if (!std::holds_alternative<database::PlanningInputSnapshot>(input) && !planner.database()) {
    co_return std::unexpected(PatcherError::with_context(
        "Error finding source files", PatcherError::invalid_state("planner has no database to read the installation from")));
  }
  log::Span find_sources(log::Level::Info, "patcher::patch::planner::source_files", "PatchPlanner::FindSourceFiles",
                         {kPlanCpuCategory});
  // Only a FileSnapshot lacks just the chunk rows, so only that kind is completed here. If the
  // awaited read fails, input stays a FileSnapshot and the read below runs as if no pending rows
  // had been offered.
  if (auto* files = std::get_if<database::FileSnapshot>(&input); files && planner.pending_source_chunks) {
    auto rows = co_await planner.pending_source_chunks();
    // files points into input itself. The new snapshot is fully built from it before the
    // assignment replaces the old alternative, so the pointer is not used after its target is
    // gone.
    if (rows) input = database::PlanningInputSnapshot{std::move(*files), std::move(*rows)};
  }
  auto snapshot = co_await database::planning_input_read::read_planning_input_snapshot(std::move(input),
                                                                                       planner.database(), gen->token);
  if (!snapshot) co_return std::unexpected(PatcherError::with_context("Error finding source files", std::move(snapshot.error())));
  // Held through a pointer because the lambda's captures are const inside its body: a snapshot
  // captured by value could not be moved into materialize, while the object behind the pointer
  // can.
  auto shared_snapshot = std::make_shared<database::PlanningInputSnapshot>(std::move(*snapshot));
  auto found = co_await run_cpu(planner.pool(), gen->token, [gen, plan, shared_snapshot](const CancellationToken&) {
    return materialize(*gen, *plan, std::move(*shared_snapshot));
  });
  co_return wrap(std::move(found), "Error finding source files");
}

// Runs file selection and index creation side by side and joins them before returning. The index
// goes into the generation and the plan only when both succeeded and no cancellation has arrived.
asio::awaitable<PatcherResult<void>> prepare_files(PlanningInput input, const PatchPlanner& planner,
                                                   std::shared_ptr<Generation> gen, std::shared_ptr<PatchPlan> plan) {
  auto executor = co_await asio::this_coro::executor;
  auto index_done = std::make_shared<Completion<IndexSlot>>();
  ::runtime::async::co_spawn(executor, index_branch(planner.pool(), gen->reader, gen->token, index_done), asio::detached);
  // A failed selection is kept rather than returned at once, because the detached index branch
  // still has to be waited for.
  PatcherResult<void> selection = co_await select_files(std::move(input), planner, gen, plan);
  if (selection && gen->cancelled()) selection = std::unexpected(PatcherError::cancelled());
  IndexSlot index = co_await Completion<IndexSlot>::wait(index_done);
  if (!index.value) {
    // Decides which error is reported when the index failed. A real index error wins, even over a
    // failed selection. A cancelled index is reported only if the selection succeeded; otherwise
    // the selection's error says more and is returned below.
    if (selection || !index.value.error().is<PatcherError::Cancelled>()) co_return std::unexpected(std::move(index.value.error()));
  }
  if (!selection) co_return selection;
  gen->chunk_index = *index.value;
  if (gen->cancelled()) co_return std::unexpected(PatcherError::cancelled());
  // The plan shares ownership of the index, so the index stays valid after the generation is
  // dropped at the commit.
  plan->chunk_index = gen->chunk_index;
  co_return PatcherResult<void>{};
}

using FileChunkRows = PatcherResult<std::vector<database::ChunkRow>>;

// Holds the database by shared pointer for the whole read, since the read itself works on a plain
// reference. Success and failure both go into the completion, so the waiting loop gets an answer
// for each slot.
asio::awaitable<void> read_file_chunks_into(std::shared_ptr<const database::PatchDatabase> database, std::int64_t path_id,
                                            CancellationToken token, std::shared_ptr<Completion<FileChunkRows>> done) {
  done->set(co_await database::planner_reads::enumerate_planner_file_chunks(*database, path_id, std::move(token)));
}

// Appends to out one list of chunk ids per file removal, in the order of plan.remove_plans with
// directory removals left out. Code that pairs the lists with removals has to skip directories in
// the same way. On the early successful returns out stays empty.
asio::awaitable<PatcherResult<void>> read_deleted_chunks(const PatchPlanner& planner, const Generation& gen,
                                                         const PatchPlan& plan,
                                                         std::vector<std::vector<std::uint64_t>>& out) {
  // Nothing can be claimed without cache readers; the rows are not needed then.
  if (gen.cache_ref_counts.empty()) co_return PatcherResult<void>{};
  std::vector<std::uint64_t> targets;
  for (const RemovePlan& remove : plan.remove_plans) {
    // For a directory removal target is an index into the directory table, not a path id, so it
    // must not be used for a database lookup.
    if (!plan.is_directory_removal(remove)) targets.push_back(remove.target);
  }
  if (targets.empty()) co_return PatcherResult<void>{};
  if (!planner.database()) co_return std::unexpected(PatcherError::invalid_state("planner has no database"));
  // The reads are queued on the database's connection a window at a time,
  // so that they run back to back instead of each waiting for the round
  // trip of the one before. Taken in table order; the first failure in that
  // order is reported, once every read of its window has ended.
  constexpr std::size_t kWindow = 64;
  auto executor = co_await asio::this_coro::executor;
  // With 150 targets the windows are 0 to 63, 64 to 127 and 128 to 149. A window is waited for in
  // full before the next one starts, so at most 64 reads are pending.
  for (std::size_t first = 0; first < targets.size(); first += kWindow) {
    const std::size_t last = std::min(targets.size(), first + kWindow);
    std::vector<std::shared_ptr<Completion<FileChunkRows>>> slots;
    slots.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
      slots.push_back(std::make_shared<Completion<FileChunkRows>>());
      ::runtime::async::co_spawn(executor,
                                 read_file_chunks_into(planner.database(), to_signed(targets[i]), gen.token, slots.back()),
                                 asio::detached);
    }
    std::optional<PatcherError> failure;
    for (std::size_t i = first; i < last; ++i) {
      FileChunkRows rows = co_await Completion<FileChunkRows>::wait(slots[i - first]);
      // After a failure the loop goes on waiting for the remaining slots but drops their rows, so
      // no read of this window is still running when the error is returned.
      if (failure) continue;
      if (!rows) {
        failure = PatcherError::with_context(
            fmt::format("Error enumerating file chunks for file with path ID {}", format_id(targets[i])),
            std::move(rows.error()));
        continue;
      }
      // A file without chunk rows still gets an empty list; leaving it out would shift the lists
      // of the files after it.
      std::vector<std::uint64_t>& ids = out.emplace_back();
      ids.reserve(rows->size());
      for (const database::ChunkRow& row : *rows) ids.push_back(to_unsigned(row.id));
    }
    if (failure) co_return std::unexpected(std::move(*failure));
  }
  co_return PatcherResult<void>{};
}

// Runs the planning steps in order on one generation and plan. The inner blocks end their log
// spans together with the steps they time.
asio::awaitable<PatcherResult<void>> planning_body(PlanningInput input, const PatchPlanner& planner,
                                                   std::shared_ptr<Generation> gen, std::shared_ptr<PatchPlan> plan) {
  {
    log::Span inputs(log::Level::Info, kPlanPreparationTarget, "PatchPlanner::PrepareInputs");
    log::Span files(log::Level::Info, kPlanPreparationTarget, "PatchPlanner::PrepareFiles");
    if (auto prepared = co_await prepare_files(std::move(input), planner, gen, plan); !prepared) co_return prepared;
  }
  {
    log::Span jobs(log::Level::Info, "patcher::patch::planner", "wait_for_file_plan_jobs");
    if (auto collected = co_await collect_target_chunks(gen, planner.pool()); !collected) {
      co_return wrap(std::move(collected), "Error finding target chunks");
    }
  }
  // Both steps share one pool task, and file plans are assembled only once the source chunks are
  // indexed. Their errors are passed on without added context.
  auto assembled = co_await run_cpu(planner.pool(), gen->token, [gen, plan](const CancellationToken&) -> PatcherResult<void> {
    if (auto indexed = index_source_chunks(*gen, *plan); !indexed) return indexed;
    return assemble_file_plans(*gen, *plan);
  });
  if (!assembled) co_return assembled;
  // With nothing to remove or write there are no dependencies to order, so the plan counts as
  // complete here.
  if (!plan->has_work()) co_return PatcherResult<void>{};
  prepare_dependencies(*gen, *plan);
  // Shared with the pool task below, which needs the lists alive for as long as it runs.
  auto deleted = std::make_shared<std::vector<std::vector<std::uint64_t>>>();
  auto read = co_await read_deleted_chunks(planner, *gen, *plan, *deleted);
  if (!read) co_return wrap(std::move(read), "Error updating file dependency information");
  auto updated = co_await run_cpu(planner.pool(), gen->token, [gen, plan, deleted](const CancellationToken&) {
    return update_file_dependencies(*gen, *plan, *deleted);
  });
  if (!updated) co_return wrap(std::move(updated), "Error updating file dependency information");
  release_scratch(*gen);
  co_return PatcherResult<void>{};
}

}  // namespace

// Refuses a snapshot of another database, runs the steps on a child of the caller's token, then
// commits and hands out the plan. A refused input or a token that has already fired returns before
// the generation exists, which leaves planner.kept_path_ids as the caller set it.
asio::awaitable<PatcherResult<PatchPlan>> generate_plan_with_inputs(PlanningInput input, PatchPlanner& planner,
                                                                    CancellationToken cancel) {
  if (const auto* files = std::get_if<database::FileSnapshot>(&input)) {
    if (!same_database(files->database, planner.database())) {
      co_return std::unexpected(PatcherError::invalid_state("planner input snapshot belongs to another database"));
    }
  } else if (const auto* snapshot = std::get_if<database::PlanningInputSnapshot>(&input)) {
    if (!same_database(snapshot->files.database, planner.database())) {
      co_return std::unexpected(PatcherError::invalid_state("planner input snapshot belongs to another database"));
    }
  }
  log::Span outer(log::Level::Info, "patcher::patch::planner", "generate_plan_with_inputs");
  log::Span impl(log::Level::Info, "patcher::patch::planner::generation", "PatchPlanner::GeneratePlanImpl", {kPlanCpuCategory});
  const CancellationToken child = cancel.child();
  const runtime::CancelOnExit cancel_on_exit{child};  // on every way out of the planning call
  if (child.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());

  GenerationConfig config{
      .install_tags = planner.install_tags,
      .update_tags = planner.update_tags,
      .update_patterns = planner.update_patterns,
      .unknown_exclude_patterns = planner.unknown_exclude_patterns,
      .kept_path_ids = planner.kept_path_ids,
      .check_path_conflicts = planner.check_path_conflicts,
      .symlink_directory_mode = planner.symlink_directory_mode,
      .max_slice_size = planner.settings().max_slice_size,
      .timestamp_granularity_ns = planner.settings().timestamp_granularity_ns,
      .worker_limit = planner.settings().worker_limit,
  };
  std::shared_ptr<Generation> gen;
  {
    log::Span reset(log::Level::Info, kPlanGenerationStateTarget, "PatchPlanner::ResetGeneration");
    gen = std::make_shared<Generation>(planner.reader(), std::move(config), child, planner.settings().hash_seed);
  }
  auto plan = std::make_shared<PatchPlan>();
  // The result is held back, not returned at once, so that the commit below runs after a failure
  // or cancellation as well as after success.
  PatcherResult<void> body = co_await planning_body(std::move(input), planner, gen, plan);
  {
    // The commit: the planner keeps no protected paths for a next call.
    log::Span commit(log::Level::Info, kPlanGenerationStateTarget, "PatchPlanner::CommitGeneration");
    planner.kept_path_ids.clear();
    gen.reset();
  }
  // Asked before the body's result: once the caller's token has fired, the caller gets a
  // cancellation even if the steps finished or failed with another error.
  if (cancel.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Moves the tables out of the shared object instead of copying them, which is sound only because
  // the steps that shared it have ended.
  co_return std::move(*plan);
}

}  // namespace patcher::patch::planner
