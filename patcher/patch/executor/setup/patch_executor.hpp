#pragma once
// PatchExecutor and ExecutorContext: what every job of one plan execution
// shares. set_up_execution checks the inputs, derives the execution's
// cancellation token, builds the download queue and starts its prefetch,
// and builds the cached-chunk tracker; the phases then run slices against
// the context it returns.
//
// Ownership: the caller keeps the database, the manifest reader, the chunk
// cache and the blocking pool for the whole execution. The context owns the
// download queue (destroying the context shuts the queue down and waits for
// its tasks); readers wait for downloads as coroutines on the queue and hold
// no thread meanwhile. Both records are
// shared read-only by the jobs (std::shared_ptr); their mutable parts lock
// themselves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/executor/cached_chunk_tracker/tracker.hpp"
#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "patcher/patch/executor/phases/chunk_progress.hpp"
#include "patcher/patch/executor/phases/retry.hpp"
#include "patcher/patch/executor/pipeline/slice_buffer.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/timing/timing_summary.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kPatchExecutorTarget = "patcher::patch::executor::patch_executor";

// Slice buffers an execution keeps for reuse: about as many as slices run at once.
inline constexpr std::size_t kKeptSliceBuffers = 8;

// The patcher configuration values the executor reads.
struct ExecutorConfig {
  std::uint64_t max_slice_size = 8388608;  // 0: no limit
  double file_retry_min_delay_secs = 0.5;
  double file_retry_max_delay_secs = 3.0;
  std::int64_t file_retry_max_retries = 3;  // negative: no limit
  std::uint64_t max_concurrent_requests = 24;  // 0 is taken as 1
};

// One per plan execution.
struct PatchExecutor {
  PatchExecutor(ExecutorConfig config, std::shared_ptr<events::EventEmitter> events,
                std::shared_ptr<chunk_cache::PatchChunkCache> cache);
  PatchExecutor(const PatchExecutor&) = delete;
  PatchExecutor& operator=(const PatchExecutor&) = delete;

  const ExecutorConfig config;
  // The configuration's file retries, for every retried file step of the
  // execution (each step starts its own phases::RetryDelays from it).
  const phases::FileRetryPolicy retry;
  const std::shared_ptr<events::EventEmitter> events;  // never null
  const std::shared_ptr<chunk_cache::PatchChunkCache> cache;  // never null
  std::shared_ptr<ReadTiming> read_timing;    // present when that summary is on
  std::shared_ptr<SliceTiming> slice_timing;  // present when that summary is on
};

// What the download side of the execution needs from the operation.
struct DownloadServices {
  std::shared_ptr<endpoint_groups::EndpointGroupScheduler> scheduler;
  std::shared_ptr<const patcher_download::DownloadEngine> engine;
  patcher_download::ChunkDigestFactory digests;
  chunk_download_queue::ChunkQueueConfig queue_config;
};

struct ExecutionInputs {
  std::filesystem::path install_root;
  std::shared_ptr<const planner::PatchPlan> plan;
  std::shared_ptr<database::PatchDatabase> database;
  std::shared_ptr<const PatchManifestReader> manifest;
  runtime::CancellationToken operation_token;
  std::optional<runtime::CancellationToken> token;  // preferred over the operation's when given
  std::shared_ptr<runtime::BlockingPool> pool;
  platform::FileSystem* file_system = &platform::posix_file_system();  // outlives the execution
  DownloadServices downloads;
};

struct ExecutorContext {
  ExecutorContext() = default;
  ExecutorContext(const ExecutorContext&) = delete;
  ExecutorContext& operator=(const ExecutorContext&) = delete;
  // Declared first so it goes last: the queue's tasks may still use the pool.
  std::shared_ptr<runtime::BlockingPool> pool;
  platform::FileSystem* file_system = nullptr;
  std::filesystem::path install_root;
  std::shared_ptr<const planner::PatchPlan> plan;
  std::shared_ptr<database::PatchDatabase> database;
  std::shared_ptr<const PatchManifestReader> manifest;
  runtime::CancellationToken token;  // the execution's own, a child of the caller's
  std::shared_ptr<const ManifestChunkIndex> chunk_index;
  std::shared_ptr<chunk_cache::PatchChunkCache> cache;
  std::shared_ptr<CachedChunkTracker> tracker;
  std::uint8_t download_chunking_version = 0;
  std::uint64_t decompress_concurrency = 1;
  // Chunks the plan downloads more than once: the queue admits a chunk only
  // once, so after its first read such a chunk is kept in the chunk cache
  // for the later ones.
  std::unordered_set<std::uint64_t> repeated_downloads;
  // Buffers of finished slices for the next ones; null: every slice allocates its own.
  std::shared_ptr<SliceBufferPool> slice_buffers;
  // The slice pipeline's diagnostics and the clock its step timers and
  // watchdogs read (must outlive the execution).
  settings::PipelineDiagnostics diagnostics;
  // The "Executor chunk progress" line; present when it is switched on.
  std::shared_ptr<phases::ExecutorChunkProgress> chunk_progress;
  const runtime::Clock* clock = &runtime::system_clock();
  std::optional<chunk_download_queue::ChunkDownloadQueueOwner> queue;
};

// Errors (nothing is started): InvalidState "Argument plan can't be null",
// "Argument database can't be null", "Argument manifest can't be null";
// InvalidData "Invalid chunking version {}" for parameter set 0 above 4.
PatcherResult<std::shared_ptr<ExecutorContext>> set_up_execution(const PatchExecutor& executor, ExecutionInputs inputs);

}  // namespace patcher::patch::executor
