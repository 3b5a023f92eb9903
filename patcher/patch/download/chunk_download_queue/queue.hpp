#pragma once
// ChunkDownloadQueue: one per plan execution, between the executor's chunk
// readers and the batch downloads. It admits chunks of the plan's download
// list while the bytes it has admitted and not yet freed leave room under
// max_queue_bytes (a chunk a reader has claimed still counts while its bytes
// download and while its readers hold them), keeps
// pending chunks per bundle for the worker loop, stores downloaded chunks
// until their readers are done with them, and wakes the readers waiting for
// a chunk.
//
// Threads: the worker loop, the batch dispatcher, the completion loop, the
// optional diagnostics and the batch tasks run on the queue's own bounded
// pool (the download engine they drive blocks its thread), at most
// batch_concurrency batch tasks plus the loops. The shared blocking pool of
// the services is left to decompression and chunk cache reads, so readers
// and the queue can never exhaust it waiting for each other. Waits for an
// endpoint's cooldown are deadlines of the worker loop, not sleeping tasks.
// Readers wait as coroutines (download_chunk) and hold no thread.
//
// Lifetime: create() returns the owner. The plan execution keeps it for as
// long as it runs; destroying it (success, failure or cancellation alike)
// cancels the queue, ends every task and waits for them, and drops what the
// queue holds (downloaded chunks, its share of the chunk cache, the engine),
// so nothing of the queue outlives its execution. Readers hold the queue by
// shared_ptr; after shutdown every call fails or does nothing.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/download/download_settings.hpp"
#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/download/chunk_download_queue/batch.hpp"
#include "patcher/patch/download/chunk_download_queue/context.hpp"
#include "patcher/patch/download/chunk_download_queue/delivery.hpp"
#include "patcher/patch/download/chunk_download_queue/pending.hpp"
#include "patcher/patch/download/chunk_download_queue/wait_stats.hpp"
#include "patcher/patch/download/chunk_download_queue/waiter.hpp"
#include "patcher/patch/download/chunk_download_queue/worker.hpp"
#include "patcher/patch/manifest/chunk_index.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"
#include "runtime/sync/channel.hpp"
#include "runtime/sync/notifier.hpp"
#include "runtime/sync/sharded_map.hpp"

namespace patcher::patch::executor::chunk_download_queue {

inline constexpr std::string_view kQueueTarget = "patcher::patch::executor::chunk_download_queue::queue";
inline constexpr std::string_view kWorkerTarget = "patcher::patch::executor::chunk_download_queue::queue::worker";
inline constexpr std::string_view kDiagnosticsTarget =
    "patcher::patch::executor::chunk_download_queue::queue::diagnostics";

// Binary search of the index. "Missing chunk metadata for {:016X}" (invalid
// state) or "Chunk size overflow for {:016X}" (invalid data).
PatcherResult<ManifestChunkEntry> find_chunk_entry(const ManifestChunkIndex& index, std::int64_t chunk_id);

// The network settings the queue and its batches use.
struct ChunkQueueConfig {
  std::uint64_t max_queue_bytes = 268435456;  // 0: no limit
  std::uint64_t low_queue_bytes = 67108864;
  BatchLimits batch_limits;
  std::uint64_t batch_concurrency = 24;  // 0: no limit
  RetryBackoffSettings backoff;
  std::uint32_t max_retries = 3;
  std::uint8_t chunking_version = 0;  // of the manifest's default chunking parameter set
  DownloadSettings settings;          // the patcher_* environment settings
};

struct ChunkQueueServices {
  std::shared_ptr<chunk_cache::PatchChunkCache> cache;  // null: nothing is cached
  std::shared_ptr<events::EventEmitter> events;         // null: no events
  std::shared_ptr<const ManifestChunkIndex> chunk_index;
  std::shared_ptr<endpoint_groups::EndpointGroupScheduler> scheduler;
  // The operation's engine; the queue runs a second one derived from it,
  // cancelled with the queue.
  std::shared_ptr<const patcher_download::DownloadEngine> engine;
  std::shared_ptr<runtime::BlockingPool> pool;
  patcher_download::ChunkDigestFactory digests;
  // The time source of the readers' wait summary; outlives the queue.
  const runtime::Clock* clock = &runtime::system_clock();
};

struct DownloadedChunk {
  ChunkBytes bytes;
  std::int64_t chunk_id = 0;
};
using DownloadedChunkHandle = std::shared_ptr<const DownloadedChunk>;

// The queue's figures, as the diagnostics report them.
struct QueueStateSnapshot {
  std::uint64_t queued_uncompressed_bytes = 0;
  std::uint64_t queued_compressed_bytes = 0;
  std::uint64_t queued_chunk_count = 0;
  std::uint64_t claimed_uncompressed_bytes = 0;
  std::uint64_t claimed_chunk_count = 0;
  std::uint64_t pending_chunk_count = 0;
  std::uint64_t pending_uncompressed_bytes = 0;
  std::uint64_t pending_compressed_bytes = 0;
  std::uint64_t pending_bundle_count = 0;
  std::uint64_t downloaded_chunks = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t outstanding_requests = 0;
  std::uint64_t outstanding_compressed_bytes = 0;
  std::uint64_t next_external_index = 0;
  std::uint64_t external_total = 0;
};

class ChunkDownloadQueueOwner;

class ChunkDownloadQueue : public std::enable_shared_from_this<ChunkDownloadQueue> {
  struct Private {};

 public:
  // Sets the queue up and starts its batch dispatcher and completion loop.
  static ChunkDownloadQueueOwner create(ChunkQueueServices services, std::vector<std::int64_t> external_download_list,
                                        runtime::CancellationToken execution_token, ChunkQueueConfig config);

  ChunkDownloadQueue(Private, ChunkQueueServices services, std::vector<std::int64_t> external,
                     runtime::CancellationToken token, ChunkQueueConfig config);
  ChunkDownloadQueue(const ChunkDownloadQueue&) = delete;
  ChunkDownloadQueue& operator=(const ChunkDownloadQueue&) = delete;
  ~ChunkDownloadQueue();

  // What the executor does once the queue exists: start the worker loop, the
  // diagnostics when switched on, and the first admission.
  void start();

  // Admits chunks from the list's cursor on; true when one became pending.
  bool request_chunk();
  void ensure_workers_started();
  void wake_worker();
  void notify_state_changed();

  // Fails one chunk: its waiter gets a copy of `error`; it leaves the
  // accounting and the downloaded table. Not retried here.
  void fail_chunks(std::int64_t chunk_id, const PatcherError& error);
  // Cancels the whole queue: every waiter fails with "Operation cancelled"
  // and the contents are cleared.
  void update_waiters();
  // Gives back the room of a chunk, queued or claimed, whose bytes the caller
  // will not take (a reader that claimed it and leaves without it).
  void release_queued(std::int64_t chunk_id);
  // A holder (one that took the chunk with take_downloaded) is done with it;
  // when it was the last one the chunk leaves the queue, its room is free
  // and admission moves on into it.
  void release_downloaded(const DownloadedChunkHandle& chunk);
  void signal_waiter_ready(std::int64_t chunk_id, const std::shared_ptr<ChunkWaiter>& waiter);

  // The reader's side.
  // The downloaded chunk, counted as one more holder; none when not there.
  DownloadedChunkHandle take_downloaded(std::int64_t chunk_id);
  // Stores bytes read from elsewhere (the chunk cache) unless the chunk is
  // there already, and takes it as take_downloaded does.
  DownloadedChunkHandle store_and_take(std::int64_t chunk_id, ChunkBytes bytes);
  std::shared_ptr<ChunkWaiter> waiter_for(std::int64_t chunk_id);
  // Marks a queued chunk as claimed by a reader; true when it was queued.
  // Its bytes stay counted against the limit until they are freed (the last
  // holder's release_downloaded, its failure, release_queued, cancellation).
  bool claim_queued(std::int64_t chunk_id);
  bool is_downloaded(std::int64_t chunk_id) const { return downloaded_.contains(chunk_id); }
  // Waits until the queue's contents change (or the token fires).
  runtime::sync::WaitResult wait_state_changed() { return state_changed_.wait(token_); }
  // For coroutines: a registration that the next change of the contents
  // wakes. Register, then look, then wait.
  runtime::async::Notify::Waiter state_waiter() { return state_changed_async_.register_waiter(); }

  // Where a chunk stands, for the readers' diagnostics.
  bool is_queued(std::int64_t chunk_id) const;
  bool is_pending(std::int64_t chunk_id) const;
  bool has_waiter(std::int64_t chunk_id) const { return waiters_.contains(chunk_id); }

  const ManifestChunkIndex& chunk_index() const { return *services_.chunk_index; }
  // The cache and the emitter are dropped at shutdown while readers may still
  // call in; a reader uses the copy it took (null once the queue is shut down).
  std::shared_ptr<chunk_cache::PatchChunkCache> chunk_cache() const;
  std::shared_ptr<events::EventEmitter> events() const;
  // The readers' wait statistics; null when the wait summary is off.
  const std::shared_ptr<ChunkWaitStats>& wait_stats() const { return wait_stats_; }
  // Peak threads of the queue's own pool (benchmarks, tests).
  std::size_t task_pool_peak_threads() const { return task_pool_ ? task_pool_->peak_thread_count() : 0; }
  const runtime::CancellationToken& cancellation_token() const { return token_; }
  const ChunkQueueConfig& config() const { return config_; }
  QueueStateSnapshot snapshot() const;

 private:
  friend class ChunkDownloadQueueOwner;
  friend class ChunkDownloadWorker;

  struct QueuedChunks {
    std::unordered_map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> entries;  // compressed, uncompressed
    std::uint64_t queued_uncompressed_bytes = 0;
    std::uint64_t queued_compressed_bytes = 0;
    std::uint64_t queued_chunk_count = 0;
    // Chunks readers claimed whose bytes are not freed yet (downloading, or
    // held by their readers), with their uncompressed sizes.
    std::unordered_map<std::int64_t, std::uint32_t> claimed;
    std::uint64_t claimed_uncompressed_bytes = 0;
    std::uint64_t next_external_index = 0;
    void add(std::int64_t chunk_id, std::uint32_t compressed, std::uint32_t uncompressed);
    bool remove(std::int64_t chunk_id);
    // Moves a queued chunk to the claimed ones; true when it was queued.
    bool claim(std::int64_t chunk_id);
    // Drops a chunk from the queued or the claimed ones; true when it was in either.
    bool free(std::int64_t chunk_id);
    bool tracks(std::int64_t chunk_id) const { return entries.contains(chunk_id) || claimed.contains(chunk_id); }
    // What the limit is held against: every admitted byte not freed yet.
    std::uint64_t counted_bytes() const;
    void clear();
  };
  struct DownloadedEntry {
    DownloadedChunkHandle chunk;
    std::uint64_t holders = 0;  // readers that took the chunk and have not released it
  };

  bool has_room(const QueuedChunks& queued) const;
  // The accounting let go of a chunk's bytes: readers waiting for room look
  // again, and admission moves on into the room.
  void room_freed();
  void complete_chunk(ChunkCompletion completion);
  void shutdown();
  void spawn(std::move_only_function<void()> task);
  void join_tasks();

  ChunkQueueServices services_;
  mutable std::mutex services_mutex_;  // guards services_.cache and services_.events
  // The loops and batch tasks; declared before what they use so that it
  // ends (waiting for them) only after shutdown has stopped them.
  std::shared_ptr<runtime::BlockingPool> task_pool_;
  std::shared_ptr<ChunkWaitStats> wait_stats_;
  const std::vector<std::int64_t> external_;
  runtime::CancellationToken token_;
  ChunkQueueConfig config_;
  runtime::log::Context log_context_;  // the creator's, entered by every task

  runtime::sync::ShardedMap<std::int64_t, std::shared_ptr<ChunkWaiter>> waiters_;
  runtime::sync::ShardedMap<std::int64_t, DownloadedEntry> downloaded_;

  mutable std::mutex queued_mutex_;  // locked before pending_mutex_ when both are held
  QueuedChunks queued_;
  mutable std::mutex pending_mutex_;
  PendingChunks pending_;
  std::mutex deadlines_mutex_;
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> group_deadlines_;

  runtime::sync::Notifier state_changed_;
  runtime::async::Notify state_changed_async_;
  // Shared with the batch tasks, which wake the loop when an attempt ends.
  std::shared_ptr<runtime::sync::Notifier> worker_notifier_ = std::make_shared<runtime::sync::Notifier>();
  std::atomic<bool> workers_started_{false};

  BatchChannel::Sender batch_sender_;  // used by the worker loop only
  std::shared_ptr<BatchDownloadContext> context_;

  std::mutex tasks_mutex_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  std::optional<runtime::JoinHandle<void>> worker_task_;
  std::optional<runtime::JoinHandle<void>> dispatcher_task_;
  std::optional<runtime::JoinHandle<void>> completion_task_;
  std::atomic<bool> shut_down_{false};
};

// Owns a queue for the length of one plan execution; see the header comment.
class ChunkDownloadQueueOwner {
 public:
  explicit ChunkDownloadQueueOwner(std::shared_ptr<ChunkDownloadQueue> queue) : queue_(std::move(queue)) {}
  ChunkDownloadQueueOwner(ChunkDownloadQueueOwner&&) noexcept = default;
  ChunkDownloadQueueOwner& operator=(ChunkDownloadQueueOwner&&) = delete;
  ~ChunkDownloadQueueOwner() {
    if (queue_) queue_->shutdown();
  }
  const std::shared_ptr<ChunkDownloadQueue>& queue() const { return queue_; }
  ChunkDownloadQueue* operator->() const { return queue_.get(); }

 private:
  std::shared_ptr<ChunkDownloadQueue> queue_;
};

}  // namespace patcher::patch::executor::chunk_download_queue
