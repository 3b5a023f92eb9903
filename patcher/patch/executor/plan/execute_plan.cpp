/*
 * Runs the remove phase and then the write phase over one shared PhaseContext; a failed remove
 * phase ends the run before the write phase starts. ContextSlicePipeline links the phases to the
 * slice code and supplies the chunking version that code needs: from the manifest for data being
 * written, and from the recorded file row for old chunks being kept. Errors travel back as
 * PatcherResult values through each co_return.
 */
#include "patcher/patch/executor/plan/execute_plan.hpp"

#include <fmt/format.h>

#include "patcher/patch/executor/phases/remove_phase.hpp"
#include "patcher/patch/executor/phases/write_phase.hpp"
#include "patcher/patch/executor/slice/cache_existing.hpp"
#include "patcher/patch/executor/slice/execute_slice.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

// The chunking version a target file's chunks are made with.
PatcherResult<std::uint8_t> target_chunking_version(const PatchManifestReader& manifest, std::uint64_t file_index) {
  // Goes from file index to parameter set id to version. The index comes from the plan, so it is
  // checked against the manifest's file list before use; a null list and an index past its end
  // give the same error.
  const auto* files = manifest.files();
  if (!files || file_index >= files->size())
    return std::unexpected(PatcherError::invalid_state(fmt::format("Manifest file index {} out of range", file_index)));
  const auto set_id = (*files)[file_index].chunking_parameter_set_id;
  if (const auto* sets = manifest.chunking_parameters()) {
    for (const auto& set : *sets) {
      if (set.id == set_id) return set.version;
    }
  }
  return std::unexpected(PatcherError::invalid_data(fmt::format("Missing chunking parameter set id {}", set_id)));
}

}  // namespace

boost::asio::awaitable<PatcherResult<void>> ContextSlicePipeline::execute_slice(const phases::PhaseContext&,
                                                                               std::string_view path,
                                                                               const planner::FilePlan& file_plan,
                                                                               const planner::SlicePlan& slice,
                                                                               std::shared_ptr<ExecutorFile> file,
                                                                               SliceRowRecord* record) {
  // The version is resolved before the slice starts, so a bad file index or an unknown parameter
  // set fails with no slice work done.
  auto version = target_chunking_version(*context_.manifest, file_plan.manifest_file_index);
  if (!version) co_return std::unexpected(std::move(version.error()));
  co_return co_await execute_slice_plan(
      executor_, context_, SliceTarget{std::string(path), file_plan, slice, std::move(file), *version, record});
}

boost::asio::awaitable<PatcherResult<void>> ContextSlicePipeline::cache_existing_chunks(
    const phases::PhaseContext&, std::shared_ptr<ExecutorFile> file, std::uint64_t path_id,
    std::uint32_t chunk_ref_start, std::uint32_t chunk_ref_count, std::uint64_t begin, std::uint64_t end,
    phases::RecordedFile* recorded) {
  // The chunks about to be lost were recorded with the file's own version.
  std::uint8_t version = 0;
  // A row the caller already holds saves the database query. Otherwise the row is looked up by
  // path id, where a failed query is an error but a missing row is a success with nothing to do.
  if (recorded && recorded->row) {
    version = static_cast<std::uint8_t>(recorded->row->chunking_version);
  } else {
    auto row = co_await context_.database->GetFile(planner::to_signed(path_id));
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return PatcherResult<void>{};  // nothing recorded, nothing to keep
    version = static_cast<std::uint8_t>((*row)->chunking_version);
  }
  std::optional<ExistingChunkCopies> rows;
  // The chunk rows are moved out of the caller's record, so the caller must not rely on them after
  // this call. Without recorded chunks, rows stays empty and the callee receives no prepared
  // copies.
  if (recorded && recorded->chunks) rows.emplace(ExistingChunkCopies{std::move(*recorded->chunks), {}, nullptr});
  co_return co_await executor::cache_existing_chunks(
      executor_, context_, std::move(file), CacheRange{path_id, chunk_ref_start, chunk_ref_count, begin, end, version},
      std::move(rows));
}

boost::asio::awaitable<PatcherResult<void>> execute_plan(const PatchExecutor& executor,
                                                         std::shared_ptr<ExecutorContext> context,
                                                         PlanRunOptions options) {
  // The phase context below holds plain pointers to slices, to timer_sleeper and to the probes,
  // which live in this coroutine's frame. No job may use the phase context after this function
  // ends, even though shared ownership could keep the context itself alive.
  ContextSlicePipeline slices(executor, *context);
  phases::RetrySleeper timer_sleeper;
  std::unique_ptr<AccessProbes> real_probes;
  // The platform probes are built only when the caller passed none; real_probes then owns them
  // until both phases are done.
  if (!options.access_probes) real_probes = platform_access_probes(*context->file_system);

  auto phase = std::make_shared<phases::PhaseContext>();
  phase->install_root = context->install_root;
  phase->plan = context->plan;
  phase->database = context->database;
  phase->manifest = context->manifest;
  phase->token = context->token;
  phase->file_system = context->file_system;
  // This pool pointer is borrowed. The context parameter, held in the coroutine frame, keeps its
  // owner alive for the whole run.
  phase->blocking = context->pool.get();
  phase->emitter = executor.events;
  phase->retry = executor.retry;
  phase->sleeper = options.sleeper ? options.sleeper : &timer_sleeper;
  phase->slices = &slices;
  phase->job_concurrency = options.job_concurrency;
  phase->default_job_concurrency = options.default_job_concurrency;
  phase->access_probes = options.access_probes ? options.access_probes : real_probes.get();

  {
    // The block closes the remove span before the write span opens, so the time logged for one
    // phase does not include the other.
    runtime::log::Span span(runtime::log::Level::Info, phases::kRemovePlansTarget,
                            "PatchExecutor::ExecuteRemovePlansConcurrent", {runtime::log::field("category", "cpu")});
    auto removed = co_await phases::execute_remove_plans(phase);
    if (!removed) co_return removed;
  }
  runtime::log::Span span(runtime::log::Level::Info, phases::kWritePlansTarget, "PatchExecutor::ExecuteWritePlansConcurrent",
                          {runtime::log::field("category", "cpu")});
  co_return co_await phases::execute_write_plans(phase);
}

}  // namespace patcher::patch::executor
