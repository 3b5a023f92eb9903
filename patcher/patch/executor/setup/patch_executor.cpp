/*
 * Prepares one plan execution. The PatchExecutor constructor derives the retry policy and the
 * optional timing summaries; set_up_execution() then checks its inputs, fills an ExecutorContext
 * and creates the download queue from it. The checks come first, so a refused input returns before
 * anything is built. The queue comes last because it takes its cache, chunk index, pool and token
 * from the context.
 */
#include "patcher/patch/executor/setup/patch_executor.hpp"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "patcher/patch/executor/chunking_version.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {

// The retry count is clamped before it is narrowed to 32 bits. Without that, 3000000000 would wrap
// to a negative number, which means no limit; clamped, it becomes 2147483647.
PatchExecutor::PatchExecutor(ExecutorConfig config_in, std::shared_ptr<events::EventEmitter> events_in,
                             std::shared_ptr<chunk_cache::PatchChunkCache> cache_in)
    : config(config_in),
      retry(phases::FileRetryPolicy::from_config(
          std::int32_t(std::clamp<std::int64_t>(config_in.file_retry_max_retries, INT32_MIN, INT32_MAX)),
          config_in.file_retry_min_delay_secs, config_in.file_retry_max_delay_secs)), events(std::move(events_in)), cache(std::move(cache_in)) {
  // One reference object is shared by both summaries; each summary exists only when its interval
  // setting is present.
  auto reference = std::make_shared<SummaryReference>();
  if (auto ms = settings::read_timing_summary_ms()) read_timing = std::make_shared<ReadTiming>(*ms, runtime::system_clock(), reference);
  if (auto ms = settings::slice_timing_summary_ms())
    slice_timing = std::make_shared<SliceTiming>(*ms, runtime::system_clock(), reference);
}

namespace {

// Collects chunk ids that occur in more than one download entry. The source is tested first, so
// other entries do not count. An id with three download entries counts 1, 2, 3 and is inserted
// once, at 2.
std::unordered_set<std::uint64_t> repeated_downloads(const planner::PatchPlan& plan) {
  std::unordered_map<std::uint64_t, std::uint32_t> seen;
  std::unordered_set<std::uint64_t> repeated;
  for (const auto& entry : plan.chunk_entries)
    if (entry.source == planner::kSourceDownload && ++seen[entry.chunk_id] == 2) repeated.insert(entry.chunk_id);
  return repeated;
}

}  // namespace

// Takes the inputs by value because several members are moved into the context and the queue. When
// more than one input is null, the first check in order decides the error.
PatcherResult<std::shared_ptr<ExecutorContext>> set_up_execution(const PatchExecutor& executor, ExecutionInputs in) {
  if (!in.plan) return std::unexpected(executor_error(PatchExecutorError::of(PatchExecutorError::Kind::PlanNull)));
  if (!in.database)
    return std::unexpected(executor_error(PatchExecutorError::of(PatchExecutorError::Kind::DatabaseNull)));
  if (!in.manifest)
    return std::unexpected(executor_error(PatchExecutorError::of(PatchExecutorError::Kind::ManifestNull)));
  std::uint8_t version = 0;
  // The version stays 0 when the manifest is not loaded or has no chunking parameters; only
  // parameters that are present can fail the check.
  if (const auto* sets = in.manifest->is_loaded() ? in.manifest->chunking_parameters() : nullptr) {
    auto checked = download_chunking_version(*sets);
    if (!checked) return std::unexpected(std::move(checked.error()));
    version = *checked;
  }

  auto ctx = std::make_shared<ExecutorContext>();
  ctx->pool = std::move(in.pool);
  ctx->file_system = in.file_system;
  ctx->install_root = std::move(in.install_root);
  ctx->plan = in.plan;
  ctx->database = std::move(in.database);
  ctx->manifest = in.manifest;
  // The operation's token is used only when no separate token was given.
  ctx->token = (in.token ? *in.token : in.operation_token).child();
  // A missing or empty index in the plan falls back to the manifest's; the null test must precede
  // empty().
  ctx->chunk_index = in.plan->chunk_index && !in.plan->chunk_index->empty() ? in.plan->chunk_index
                                                                            : in.manifest->chunk_index();
  ctx->cache = executor.cache;
  ctx->download_chunking_version = version;
  ctx->decompress_concurrency = settings::decompress_concurrency();
  ctx->tracker = CachedChunkTracker::create(in.plan->chunk_ref_records);
  ctx->repeated_downloads = repeated_downloads(*in.plan);
  ctx->slice_buffers = std::make_shared<SliceBufferPool>(kKeptSliceBuffers);
  ctx->diagnostics = settings::pipeline_diagnostics();
  // The byte total is summed only when the progress line is on. It counts every chunk entry, so a
  // chunk listed twice adds its size twice.
  if (const auto ms = phases::executor_diag_ms()) {
    std::uint64_t bytes = 0;
    for (const auto& entry : in.plan->chunk_entries) bytes += entry.size;
    ctx->chunk_progress =
        std::make_shared<phases::ExecutorChunkProgress>(in.plan->chunk_entries.size(), bytes, *ms, runtime::system_clock());
  }

  auto queue_config = std::move(in.downloads.queue_config);
  // Replaces whatever version the caller's queue configuration carried, so the queue and the
  // context agree.
  queue_config.chunking_version = version;
  // The chunk-wait diagnostics follow the process settings unless the
  // operation chose its own.
  auto& wait_settings = queue_config.settings;
  if (!wait_settings.chunk_wait_summary_ms) wait_settings.chunk_wait_summary_ms = settings::chunk_wait_summary_ms();
  if (!wait_settings.chunk_wait_diag_ms) wait_settings.chunk_wait_diag_ms = settings::chunk_wait_diag_ms();
  // A configured 0 would leave no request allowed at once, so it is raised to 1.
  queue_config.batch_concurrency = std::max<std::uint64_t>(executor.config.max_concurrent_requests, 1);
  // The plan is shared and const, so the queue gets its own list of ids, converted to signed.
  std::vector<std::int64_t> downloads(in.plan->download_chunk_ids.begin(), in.plan->download_chunk_ids.end());
  // Cache, chunk index and pool are copied because the context keeps them too; scheduler, engine
  // and digests are moved out of the inputs.
  chunk_download_queue::ChunkQueueServices services{ctx->cache,
                                                    executor.events,
                                                    ctx->chunk_index,
                                                    std::move(in.downloads.scheduler),
                                                    std::move(in.downloads.engine),
                                                    ctx->pool,
                                                    std::move(in.downloads.digests)};
  // The context owns the queue before it starts, so releasing the context also shuts the queue
  // down. As the last member, the queue is destroyed before the pool and the other members.
  ctx->queue.emplace(chunk_download_queue::ChunkDownloadQueue::create(std::move(services), std::move(downloads),
                                                                      ctx->token, std::move(queue_config)));
  // Starts the worker loop (and the diagnostics when switched on) and admits
  // the head of the download list before any file is touched.
  (*ctx->queue)->start();
  runtime::log::debug(kPatchExecutorTarget, "Plan execution set up",
                      {runtime::log::field("download_chunks", in.plan->download_chunk_ids.size()),
                       runtime::log::field("decompress_concurrency", ctx->decompress_concurrency)});
  return ctx;
}

}  // namespace patcher::patch::executor
