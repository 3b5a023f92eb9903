/*
 * Admits chunks from a download list under a byte limit and hands the downloaded bytes to waiting
 * readers. request_chunk moves the list's cursor and enters each chunk in both the accounting and
 * the pending set, from which the worker loop draws. Results return over a channel to
 * complete_chunk or fail_chunks, which settle the chunk's waiter. Readers claim, take and release
 * chunks, and the last release frees the bytes and starts the next admission. create starts the
 * dispatcher and the completion loop, start adds the worker loop, and shutdown ends them in the
 * order the channels require.
 */
#include "patcher/patch/download/chunk_download_queue/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "patcher/patch/download/chunk_download_queue/diagnostics.hpp"
#include "patcher/patch/endpoint_groups/saturating.hpp"
#include "patcher/patch/download/chunk_download_queue/worker.hpp"

namespace patcher::patch::executor::chunk_download_queue {
using endpoint_groups::saturating_add;
using endpoint_groups::saturating_mul;
using endpoint_groups::saturating_sub;
namespace {
using runtime::log::field;

// r of the channel sizes: max_batch_ranges x 16 (at least 128), or 512 without a range limit.
std::uint64_t ranges_factor(std::uint64_t max_batch_ranges) {
  if (max_batch_ranges == 0) return 512;
  return std::max<std::uint64_t>(saturating_mul(max_batch_ranges, 16), 128);
}

// Clamps instead of truncating where size_t is narrower than 64 bits; a truncated capacity could
// come out tiny or zero.
std::size_t channel_capacity(std::uint64_t value) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}
}  // namespace

// The search compares ids as unsigned, so the index has to be sorted that way: an id with the top
// bit set, negative as int64, comes after every positive one. A signed comparison here would miss
// such chunks.
PatcherResult<ManifestChunkEntry> find_chunk_entry(const ManifestChunkIndex& index, std::int64_t chunk_id) {
  const auto& entries = index.entries();
  const auto key = static_cast<std::uint64_t>(chunk_id);
  auto it = std::lower_bound(entries.begin(), entries.end(), key, [](const ManifestChunkIndexEntry& e, std::uint64_t k) {
    return static_cast<std::uint64_t>(e.chunk_id) < k;
  });
  if (it == entries.end() || it->chunk_id != chunk_id)
    return std::unexpected(PatcherError::invalid_state(fmt::format("Missing chunk metadata for {:016X}", key)));
  // Sizes are stored signed; a negative one would not fit a signed 32-bit size either.
  if (it->uncompressed_size < 0 || it->compressed_size < 0)
    return std::unexpected(PatcherError::invalid_data(fmt::format("Chunk size overflow for {:016X}", key)));
  return ManifestChunkEntry{it->chunk_id,
                            it->bundle_id,
                            it->offset,
                            static_cast<std::uint32_t>(it->compressed_size),
                            static_cast<std::uint32_t>(it->uncompressed_size),
                            it->endpoint_group_id};
}

void ChunkDownloadQueue::QueuedChunks::add(std::int64_t chunk_id, std::uint32_t compressed, std::uint32_t uncompressed) {
  // A chunk that is already queued keeps its first sizes and is not counted twice.
  if (!entries.try_emplace(chunk_id, compressed, uncompressed).second) return;
  queued_uncompressed_bytes = saturating_add(queued_uncompressed_bytes, uncompressed);
  queued_compressed_bytes = saturating_add(queued_compressed_bytes, compressed);
  queued_chunk_count = saturating_add(queued_chunk_count, 1);
}

bool ChunkDownloadQueue::QueuedChunks::remove(std::int64_t chunk_id) {
  auto it = entries.find(chunk_id);
  if (it == entries.end()) return false;
  queued_compressed_bytes = saturating_sub(queued_compressed_bytes, it->second.first);
  queued_uncompressed_bytes = saturating_sub(queued_uncompressed_bytes, it->second.second);
  queued_chunk_count = saturating_sub(queued_chunk_count, 1);
  entries.erase(it);
  return true;
}

// Moves the chunk's uncompressed size from the queued total to the claimed total, so counted_bytes
// stays the same and claiming opens no room. A queued chunk of 100 bytes leaves queued at minus
// 100 and claimed at plus 100.
bool ChunkDownloadQueue::QueuedChunks::claim(std::int64_t chunk_id) {
  auto it = entries.find(chunk_id);
  if (it == entries.end()) return false;
  // Read before remove, which erases the entry that it points to.
  const auto uncompressed = it->second.second;
  remove(chunk_id);
  if (claimed.try_emplace(chunk_id, uncompressed).second)
    claimed_uncompressed_bytes = saturating_add(claimed_uncompressed_bytes, uncompressed);
  return true;
}

// A chunk sits among the queued or the claimed ones, so the queued side is tried first and the
// claimed side only if that finds nothing. A second call for the same chunk returns false, which
// keeps its room from being given back twice.
bool ChunkDownloadQueue::QueuedChunks::free(std::int64_t chunk_id) {
  if (remove(chunk_id)) return true;
  auto it = claimed.find(chunk_id);
  if (it == claimed.end()) return false;
  claimed_uncompressed_bytes = saturating_sub(claimed_uncompressed_bytes, it->second);
  claimed.erase(it);
  return true;
}

std::uint64_t ChunkDownloadQueue::QueuedChunks::counted_bytes() const {
  return saturating_add(queued_uncompressed_bytes, claimed_uncompressed_bytes);
}

// The list cursor goes back to zero too, so an admission after this would begin again with the
// first chunk of the list. room_freed checks the token for that reason.
void ChunkDownloadQueue::QueuedChunks::clear() {
  entries.clear();
  queued_uncompressed_bytes = 0;
  queued_compressed_bytes = 0;
  queued_chunk_count = 0;
  claimed.clear();
  claimed_uncompressed_bytes = 0;
  next_external_index = 0;
}

ChunkDownloadQueue::ChunkDownloadQueue(Private, ChunkQueueServices services, std::vector<std::int64_t> external,
                                       runtime::CancellationToken token, ChunkQueueConfig config)
    : services_(std::move(services)),
      external_(std::move(external)),
      token_(std::move(token)),
      config_(std::move(config)),
      log_context_(runtime::log::current()) {
  // has_room asks for at least low_queue_bytes of free space. With a low mark above the maximum
  // that could not be met even by an empty queue, and nothing would be admitted.
  if (config_.max_queue_bytes != 0 && config_.low_queue_bytes > config_.max_queue_bytes)
    config_.low_queue_bytes = config_.max_queue_bytes;
}

ChunkDownloadQueue::~ChunkDownloadQueue() = default;

ChunkDownloadQueueOwner ChunkDownloadQueue::create(ChunkQueueServices services,
                                                   std::vector<std::int64_t> external_download_list,
                                                   runtime::CancellationToken execution_token, ChunkQueueConfig config) {
  auto token = execution_token.child();
  auto queue = std::make_shared<ChunkDownloadQueue>(Private{}, std::move(services), std::move(external_download_list),
                                                    token, std::move(config));
  const auto& cfg = queue->config_;
  // With 24 concurrent batches of at most 4 ranges, r is 128 (4 x 16 = 64, raised to the minimum),
  // the completion channel holds 24 x 128 = 3072 entries, the batch channel 48, and the pool below
  // gets 28 threads.
  const auto r = ranges_factor(cfg.batch_limits.max_batch_ranges);
  const auto completion_capacity = cfg.batch_concurrency != 0
                                       ? std::max<std::uint64_t>(saturating_mul(cfg.batch_concurrency, r), 64)
                                       : std::max<std::uint64_t>(r, 1024);
  const auto batch_capacity = cfg.batch_concurrency != 0
                                  ? std::max<std::uint64_t>(saturating_mul(cfg.batch_concurrency, 2), 16)
                                  : std::max<std::uint64_t>(r, 256);
  // Room for every batch task the cap allows, plus the worker loop, the
  // dispatcher, the completion loop and the diagnostics.
  queue->task_pool_ = std::make_shared<runtime::BlockingPool>(
      cfg.batch_concurrency != 0 ? channel_capacity(saturating_add(cfg.batch_concurrency, 4))
                                 : runtime::BlockingPool::kDefaultMaxThreads);
  if (cfg.settings.chunk_wait_summary_ms)
    queue->wait_stats_ = std::make_shared<ChunkWaitStats>(
        *cfg.settings.chunk_wait_summary_ms, queue->services_.clock ? *queue->services_.clock : runtime::system_clock());
  auto [completion_sender, completion_receiver] = CompletionChannel::create(channel_capacity(completion_capacity));
  auto [batch_sender, batch_receiver] = BatchChannel::create(channel_capacity(batch_capacity));
  queue->batch_sender_ = std::move(batch_sender);

  // The context is filled in completely before either loop starts. It holds the completion sender,
  // which shutdown has to reset before the completion loop can end.
  auto context = std::make_shared<BatchDownloadContext>();
  if (cfg.batch_concurrency != 0) context->batch_semaphore = patcher_download::Limiter::create(cfg.batch_concurrency);
  context->batch_concurrency = cfg.batch_concurrency;
  context->rebuild_limits = cfg.batch_limits;
  context->backoff = cfg.backoff;
  context->max_retries = cfg.max_retries;
  context->engine = std::make_shared<patcher_download::DownloadEngine>(queue->services_.engine->derive(token));
  context->scheduler = queue->services_.scheduler;
  context->digests = queue->services_.digests;
  context->cancel = token;
  context->completion_sender = std::move(completion_sender);
  context->worker_notifier = queue->worker_notifier_;
  context->chunking_version = cfg.chunking_version;
  context->trace_chunk_id = cfg.settings.trace_chunk_id;
  context->completion_send_warn_ms = cfg.settings.completion_send_warn_ms;
  queue->context_ = std::move(context);

  // The batch dispatcher and the completion loop. Both hold the queue only
  // while they run; shutdown ends them.
  auto receiver = std::make_shared<BatchChannel::Receiver>(std::move(batch_receiver));
  // The closure's shared_ptr keeps the queue alive while the loop runs. The receiver sits behind a
  // shared_ptr and is moved out once, when the dispatcher starts.
  queue->dispatcher_task_.emplace(queue->task_pool_->spawn([queue, receiver]() mutable {
    runtime::log::ContextGuard context(queue->log_context_);
    ChunkDownloadWorker::dispatch_batches(std::move(queue), std::move(*receiver));
  }));
  auto completions = std::make_shared<CompletionChannel::Receiver>(std::move(completion_receiver));
  // receive yields nothing once the channel is closed and drained, which ends the loop. Receiver
  // and queue are then released explicitly, so the finished closure keeps neither alive.
  queue->completion_task_.emplace(queue->task_pool_->spawn([queue, completions]() mutable {
    runtime::log::ContextGuard context(queue->log_context_);
    while (auto completion = completions->receive()) queue->complete_chunk(std::move(*completion));
    completions.reset();
    queue.reset();
  }));
  return ChunkDownloadQueueOwner(std::move(queue));
}

// The worker loop is started before the first admission, and it is woken only if that admission
// made a chunk pending.
void ChunkDownloadQueue::start() {
  ensure_workers_started();
  if (config_.settings.queue_diag) {
    auto self = shared_from_this();
    spawn([self]() mutable { run_queue_diagnostics(std::move(self)); });
  }
  if (request_chunk()) wake_worker();
}

void ChunkDownloadQueue::spawn(std::move_only_function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_.load()) return;  // nothing starts once shutdown has joined the tasks
  // Finished handles are dropped on each spawn, so the list follows the tasks still running rather
  // than every task ever started.
  std::erase_if(tasks_, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
  tasks_.push_back(task_pool_->spawn([ctx = log_context_, task = std::move(task)]() mutable {
    runtime::log::ContextGuard context(ctx);
    task();
    // Destroys what the task captured while the log context is still entered and before the pool
    // task counts as finished. A join therefore also waits for those captures to go.
    task = nullptr;
  }));
}

void ChunkDownloadQueue::ensure_workers_started() {
  // The exchange lets one caller through, so repeated or concurrent calls start a single worker
  // loop.
  if (workers_started_.exchange(true)) return;
  // Under the lock shutdown takes the worker's handle with, so the handle is
  // either set before shutdown looks or never set.
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_.load()) return;
  auto self = shared_from_this();
  worker_task_.emplace(task_pool_->spawn([self]() mutable {
    runtime::log::ContextGuard context(self->log_context_);
    ChunkDownloadWorker::run(std::move(self));
  }));
}

// Tells whether admission may go on. With a maximum of 256 MiB and a low mark of 64 MiB there is
// room while at most 192 MiB are counted; at 193 MiB only 63 are free and admission pauses. A low
// mark of zero allows admission right up to the maximum, and a maximum of zero lifts the limit.
bool ChunkDownloadQueue::has_room(const QueuedChunks& queued) const {
  const auto m = config_.max_queue_bytes;
  const auto l = config_.low_queue_bytes;
  const auto q = queued.counted_bytes();
  if (m == 0) return true;
  if (l == 0) return q < m;
  return saturating_sub(m, q) >= l;
}

// Returns a shared copy taken under the lock, because shutdown moves the member out while readers
// may still call in. The copy keeps the cache alive for as long as the caller uses it.
std::shared_ptr<chunk_cache::PatchChunkCache> ChunkDownloadQueue::chunk_cache() const {
  std::lock_guard lock(services_mutex_);
  return services_.cache;
}

std::shared_ptr<events::EventEmitter> ChunkDownloadQueue::events() const {
  std::lock_guard lock(services_mutex_);
  return services_.events;
}

bool ChunkDownloadQueue::is_queued(std::int64_t chunk_id) const {
  std::lock_guard lock(queued_mutex_);
  return queued_.entries.contains(chunk_id);
}

bool ChunkDownloadQueue::is_pending(std::int64_t chunk_id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(chunk_id);
}

// Walks the list from the cursor until room runs out or the list ends. Both mutexes are held
// during the walk, queued before pending, so no other thread sees a chunk that is counted but not
// yet pending. The caller wakes the worker when this returns true.
bool ChunkDownloadQueue::request_chunk() {
  const auto cache = chunk_cache();
  const auto emitter = events();
  std::lock_guard queued_lock(queued_mutex_);
  if (!has_room(queued_)) return false;
  bool added = false;
  {
    std::lock_guard pending_lock(pending_mutex_);
    while (queued_.next_external_index < external_.size()) {
      if (!has_room(queued_)) break;
      const auto index = queued_.next_external_index;
      const auto chunk_id = external_[index];
      auto entry = find_chunk_entry(*services_.chunk_index, chunk_id);
      // The cursor moves past a chunk that is already tracked, downloaded or cached, and past one
      // whose metadata lookup fails, so none of them holds up the rest of the list.
      if (!entry || queued_.tracks(chunk_id) || downloaded_.contains(chunk_id) ||
          (cache && cache->contains(chunk_id))) {
        queued_.next_external_index = saturating_add(index, 1);
        continue;
      }
      if (config_.settings.traces(chunk_id))
        runtime::log::info(kQueueTarget, "Trace chunk enqueued from prefetch",
                           {field("chunk_id", chunk_id), field("next_external_index", index)});
      // has_room looks only at free space, not at this chunk's size. With a maximum of 100, a low
      // mark of 20 and 70 counted, a chunk of 40 passes has_room but would reach 110, so the walk
      // stops with the cursor still on it and a later call tries it again. When nothing is counted
      // the check is skipped: a chunk larger than the whole limit is admitted alone, since
      // otherwise it would block the list for good.
      const auto q = queued_.counted_bytes();
      if (config_.max_queue_bytes != 0 && q != 0 && saturating_add(q, entry->uncompressed_size) > config_.max_queue_bytes)
        break;
      queued_.next_external_index = saturating_add(index, 1);
      queued_.add(chunk_id, entry->compressed_size, entry->uncompressed_size);
      // The chunk is added to the accounting first, so the event's figures include it. If its id
      // is still pending from before, that entry is undone below.
      if (pending_.insert(*entry)) {
        if (emitter)
          emitter->emit(events::event::ChunkRequested{static_cast<std::uint64_t>(chunk_id),
                                                               queued_.queued_uncompressed_bytes,
                                                               queued_.queued_chunk_count});
        added = true;
      } else {
        queued_.remove(chunk_id);
      }
    }
  }
  if (added) notify_state_changed();
  return added;
}

void ChunkDownloadQueue::wake_worker() { worker_notifier_->notify(); }
// Two kinds of waiter need waking: threads blocked in wait_state_changed and coroutines registered
// through state_waiter.
void ChunkDownloadQueue::notify_state_changed() {
  state_changed_.notify();
  state_changed_async_.notify_all();
}

// Runs on the completion loop for each result from the batch tasks. The accounting is left alone
// on success: the chunk's bytes stay counted until its last holder releases them.
void ChunkDownloadQueue::complete_chunk(ChunkCompletion completion) {
  const auto chunk_id = completion.chunk_id;
  if (!completion.result) {
    fail_chunks(chunk_id, completion.result.error());
    return;
  }
  if (config_.settings.traces(chunk_id))
    runtime::log::info(kQueueTarget, "Trace chunk download completed", {field("chunk_id", chunk_id)});
  // This check only logs. The chunk is stored below whether or not anything tracks it.
  if (config_.settings.queue_validate_downloads) {
    bool queued = false;
    bool pending = false;
    {
      std::lock_guard lock(queued_mutex_);
      queued = queued_.tracks(chunk_id);
    }
    {
      std::lock_guard lock(pending_mutex_);
      pending = pending_.contains(chunk_id);
    }
    const bool waiting = waiters_.contains(chunk_id);
    if (!queued && !pending && !waiting)
      runtime::log::warn(kQueueTarget, "Downloaded chunk not tracked by queue state",
                         {field("chunk_id", chunk_id), field("queued", queued), field("pending", pending),
                          field("waiting", waiting)});
  }
  auto chunk = std::make_shared<const DownloadedChunk>(DownloadedChunk{std::move(*completion.result), chunk_id});
  // Stored before the waiter is completed, because a woken reader looks for the chunk in this
  // table. It starts with no holders; take_downloaded counts them.
  downloaded_.insert(chunk_id, DownloadedEntry{std::move(chunk), 0});
  if (auto waiter = waiters_.get(chunk_id)) {
    (*waiter)->complete_ready();
    // Matched by pointer, so a different waiter registered for the same chunk in the meantime
    // stays in the table.
    waiters_.remove_if(chunk_id, [&](const std::shared_ptr<ChunkWaiter>& w) { return w == *waiter; });
  }
  notify_state_changed();
  wake_worker();
}

void ChunkDownloadQueue::fail_chunks(std::int64_t chunk_id, const PatcherError& error) {
  if (config_.settings.traces(chunk_id))
    runtime::log::warn(kQueueTarget, "Trace chunk download failed",
                       {field("chunk_id", chunk_id), field("error", error.to_string())});
  downloaded_.remove(chunk_id);
  bool was_queued = false;
  {
    std::lock_guard lock(queued_mutex_);
    // Covers queued and claimed chunks alike, so a failed chunk gives its room back whether or not
    // a reader had claimed it.
    was_queued = queued_.free(chunk_id);
  }
  // A chunk nobody waits for yet keeps a failed waiter in the table: the
  // queue does not fetch it again, so a reader that comes later must find
  // the failure rather than wait for bytes that never come.
  auto failed = std::make_shared<ChunkWaiter>();
  // Failed before it enters the table, so a reader that finds this waiter never sees it without
  // its error.
  failed->complete_failed(error);
  auto waiter = waiters_.get_or_insert(chunk_id, failed);
  if (waiter != failed) {
    // An error the waiter already holds is kept; the first failure is the one its readers see.
    if (!waiter->has_error()) waiter->complete_failed(error);
    waiters_.remove_if(chunk_id, [&](const std::shared_ptr<ChunkWaiter>& w) { return w == waiter; });
  }
  // Only after the waiter holds the error: a reader still making sure the
  // prefetch reaches its chunk waits on the queue's state, not on its
  // waiter, and looks for the error when that state changes. Told before,
  // it could look too early and then sleep through the failure.
  if (was_queued || waiter != failed) notify_state_changed();
  wake_worker();
}

// Waiters are failed before the contents go. The two mutexes are taken in the same order as in
// request_chunk, queued before pending; the reverse order could deadlock with an admission running
// at the same time.
void ChunkDownloadQueue::update_waiters() {
  const auto cancelled = PatcherError::cancelled();
  for (const auto& waiter : waiters_.values()) waiter->complete_failed(cancelled);
  waiters_.clear();
  std::lock_guard queued_lock(queued_mutex_);
  queued_.clear();
  std::lock_guard pending_lock(pending_mutex_);
  pending_.clear();
  downloaded_.clear();
  notify_state_changed();
}

void ChunkDownloadQueue::release_queued(std::int64_t chunk_id) {
  bool freed = false;
  {
    std::lock_guard lock(queued_mutex_);
    freed = queued_.free(chunk_id);
  }
  if (freed) room_freed();
}

void ChunkDownloadQueue::room_freed() {
  notify_state_changed();
  // Once cancelled the queue is being cleared (admission would start again
  // at the front), and nothing downloads any more.
  if (!token_.is_cancelled() && request_chunk()) wake_worker();
}

bool ChunkDownloadQueue::claim_queued(std::int64_t chunk_id) {
  std::lock_guard lock(queued_mutex_);
  return queued_.claim(chunk_id);
}

// Counting the holder and copying the handle happen in one update of the entry, so a release
// cannot remove the chunk between the two. The result is null when the chunk is not in the table.
DownloadedChunkHandle ChunkDownloadQueue::take_downloaded(std::int64_t chunk_id) {
  DownloadedChunkHandle taken;
  downloaded_.update(chunk_id, [&](DownloadedEntry& entry) {
    entry.holders = saturating_add(entry.holders, 1);
    taken = entry.chunk;
  });
  return taken;
}

// The entry goes in without holders and the take counts the caller, so the caller owes one
// release_downloaded like any other holder. The result is null once the queue is shut down, or if
// the entry has left the table before the take.
DownloadedChunkHandle ChunkDownloadQueue::store_and_take(std::int64_t chunk_id, ChunkBytes bytes) {
  if (shut_down_.load()) return nullptr;
  downloaded_.insert(chunk_id,
                     DownloadedEntry{std::make_shared<const DownloadedChunk>(DownloadedChunk{std::move(bytes), chunk_id}), 0});
  return take_downloaded(chunk_id);
}

// Each successful take needs exactly one release. With two holders the first release lowers the
// count to 1 and returns; the second reaches 0, removes the entry and frees the room.
void ChunkDownloadQueue::release_downloaded(const DownloadedChunkHandle& chunk) {
  if (!chunk) return;
  bool last = false;
  bool tracked = false;
  // The count and the removal are one step under the shard's lock, so two
  // holders releasing at once cannot both miss (or both see) the last one.
  downloaded_.remove_if(chunk->chunk_id, [&](DownloadedEntry& entry) {
    // Compared by handle, not by id: an entry stored later under the same id is a different chunk
    // object, and its holder count must not drop for this one.
    if (entry.chunk != chunk) return false;
    tracked = true;
    entry.holders = saturating_sub(entry.holders, 1);
    last = entry.holders == 0;
    return last;
  });
  if (tracked && !last) return;
  // Last holder, or the entry is already gone (failed or cancelled meanwhile).
  release_queued(chunk->chunk_id);
}

void ChunkDownloadQueue::signal_waiter_ready(std::int64_t chunk_id, const std::shared_ptr<ChunkWaiter>& waiter) {
  waiter->complete_ready();
  waiters_.remove_if(chunk_id, [&](const std::shared_ptr<ChunkWaiter>& w) { return w == waiter; });
}

std::shared_ptr<ChunkWaiter> ChunkDownloadQueue::waiter_for(std::int64_t chunk_id) {
  // Readers of the same chunk share one waiter; the new one is used only if the table has none.
  // The flag is read after the insertion because shutdown sets it before failing the table's
  // waiters: a waiter inserted too late for that pass is caught here.
  auto waiter = waiters_.get_or_insert(chunk_id, std::make_shared<ChunkWaiter>());
  // A queue that shut down meanwhile never completes a new waiter itself.
  if (shut_down_.load()) waiter->complete_failed(PatcherError::cancelled());
  return waiter;
}

// The queued and pending figures are read under both locks and agree with each other. The
// remaining ones are read afterwards, one by one, and may belong to a slightly later moment.
QueueStateSnapshot ChunkDownloadQueue::snapshot() const {
  QueueStateSnapshot s;
  {
    std::lock_guard queued_lock(queued_mutex_);
    std::lock_guard pending_lock(pending_mutex_);
    s.queued_uncompressed_bytes = queued_.queued_uncompressed_bytes;
    s.queued_compressed_bytes = queued_.queued_compressed_bytes;
    s.queued_chunk_count = queued_.queued_chunk_count;
    s.claimed_uncompressed_bytes = queued_.claimed_uncompressed_bytes;
    s.claimed_chunk_count = queued_.claimed.size();
    s.pending_chunk_count = pending_.chunk_count();
    s.pending_uncompressed_bytes = pending_.uncompressed_bytes();
    s.pending_compressed_bytes = pending_.compressed_bytes();
    s.pending_bundle_count = pending_.bundle_count();
    s.next_external_index = queued_.next_external_index;
  }
  s.external_total = external_.size();
  s.downloaded_chunks = downloaded_.size();
  if (const auto cache = chunk_cache()) s.cached_bytes = cache->cached_bytes();
  // Copied under the lock because shutdown moves the context out. After that the outstanding
  // figures stay at zero.
  std::shared_ptr<BatchDownloadContext> context;
  {
    std::lock_guard lock(services_mutex_);
    context = context_;
  }
  if (context) {
    s.outstanding_requests = context->outstanding_requests.load();
    s.outstanding_compressed_bytes = context->outstanding_compressed_bytes.load();
  }
  return s;
}

// Stops the tasks in the order data flows: worker loop, dispatcher, batch tasks, completion loop.
// Each stage has to end before the channel it feeds can close and let the next one finish. Only
// the first call does the work; a later one returns at once, even if the first is still waiting.
void ChunkDownloadQueue::shutdown() {
  std::optional<runtime::JoinHandle<void>> worker;
  {
    std::lock_guard lock(tasks_mutex_);
    // Set under the same lock that spawn and ensure_workers_started hold, so a task is either
    // registered before this point and joined below, or not started at all.
    if (shut_down_.exchange(true)) return;
    worker = std::move(worker_task_);
    worker_task_.reset();
  }
  // Cancelled before the wake, so the worker loop finds the token set when it comes round.
  token_.cancel();
  wake_worker();
  // The worker loop is the only user of the batch sender: once it has ended
  // the sender can go, which closes the batch channel for the dispatcher.
  if (worker) (void)worker->wait();
  batch_sender_.reset();
  if (dispatcher_task_) (void)dispatcher_task_->wait();
  dispatcher_task_.reset();
  join_tasks();  // batch tasks (they end on the token), timers, diagnostics
  // The last sender of the completion channel: the completion loop drains
  // what the batch tasks sent and ends.
  context_->completion_sender.reset();
  if (completion_task_) (void)completion_task_->wait();
  completion_task_.reset();
  // Runs after every task has been joined, so no completion can store a chunk or settle a waiter
  // behind it.
  update_waiters();
  // Dropped outside the lock; readers that still call in find them gone.
  std::shared_ptr<BatchDownloadContext> context;
  std::shared_ptr<chunk_cache::PatchChunkCache> cache;
  std::shared_ptr<events::EventEmitter> emitter;
  {
    std::lock_guard lock(services_mutex_);
    context = std::move(context_);
    cache = std::move(services_.cache);
    emitter = std::move(services_.events);
  }
}

// The handles are swapped out and waited for without the lock. A running task that calls spawn
// needs that lock, and waiting while holding it would deadlock. Since shut_down_ is already set,
// the list gains no further handles after the swap.
void ChunkDownloadQueue::join_tasks() {
  std::vector<runtime::JoinHandle<void>> running;
  {
    std::lock_guard lock(tasks_mutex_);
    running.swap(tasks_);
  }
  for (auto& handle : running) (void)handle.wait();
}

}  // namespace patcher::patch::executor::chunk_download_queue
