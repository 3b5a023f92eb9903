#include "patcher/patch/download/chunk_download_queue/worker.hpp"

#include <set>

#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::chunk_download_queue {
namespace {
using runtime::log::field;
}

void ChunkDownloadWorker::run(std::shared_ptr<ChunkDownloadQueue> queue) {
  std::uint64_t seen_attempts = 0;
  for (;;) {
    // The queue's token also ends this wait, so a cancelled execution's
    // waiters hear it at once rather than at the next wake-up. The earliest
    // endpoint cooldown ends it too: a cooldown is a deadline here rather
    // than a task that sleeps on a thread.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      std::lock_guard lock(queue->deadlines_mutex_);
      for (const auto& [group, at] : queue->group_deadlines_)
        if (!deadline || at < *deadline) deadline = at;
    }
    (void)queue->worker_notifier_->wait(queue->token_, deadline);
    if (queue->token_.is_cancelled()) {
      queue->update_waiters();
      return;
    }
    // A scheduler wait is "ask again after", and for a full endpoint an
    // upper bound: capacity given back by an ended attempt may admit the
    // next batch at once. The scheduler still answers with a wait for an
    // endpoint that is cooling down, so asking early never skips a cooldown.
    if (const auto ended = queue->context_->attempts_ended.load(); ended != seen_attempts) {
      seen_attempts = ended;
      std::lock_guard lock(queue->deadlines_mutex_);
      queue->group_deadlines_.clear();
    }
    while (run_pass(*queue)) {
    }
  }
}

bool ChunkDownloadWorker::run_pass(ChunkDownloadQueue& queue) {
  const auto& context = *queue.context_;
  if (context.batch_concurrency != 0 && context.outstanding_requests.load() >= context.batch_concurrency) return false;

  std::set<std::uint16_t> blocked;
  {
    std::lock_guard lock(queue.deadlines_mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(queue.group_deadlines_, [&](const auto& entry) { return entry.second <= now; });
    for (const auto& [group, deadline] : queue.group_deadlines_) blocked.insert(group);
  }

  std::optional<DownloadBatch> batch;
  {
    std::lock_guard lock(queue.pending_mutex_);
    auto& pending = queue.pending_;
    const auto n = pending.ready_count();
    for (std::size_t i = 0; i < n; ++i) {
      const auto key = pending.take_ready();
      if (!key || !pending.has_chunks(*key)) continue;
      if (blocked.contains(key->second)) {
        pending.reschedule(*key);
        continue;
      }
      batch = build_batch(pending, *key, queue.config_.batch_limits);
      pending.reschedule(*key);
      break;
    }
  }
  if (!batch) return false;

  auto reservation = context.scheduler->reserve(batch->endpoint_group_id, batch->total_compressed_bytes);
  if (!reservation) {
    for (const auto& chunk : batch->chunks) queue.fail_chunks(chunk.chunk_id, reservation.error());
    return true;
  }
  if (const auto* wait = std::get_if<endpoint_groups::ReserveWait>(&*reservation)) {
    {
      std::vector<ManifestChunkEntry> entries;
      entries.reserve(batch->chunks.size());
      for (const auto& chunk : batch->chunks) entries.push_back(batch->entry_of(chunk));
      std::lock_guard lock(queue.pending_mutex_);
      queue.pending_.restore(entries);
    }
    if (wait->duration.count() == 0) {
      queue.wake_worker();
      return true;
    }
    {
      std::lock_guard lock(queue.deadlines_mutex_);
      const auto at = std::chrono::steady_clock::now() + wait->duration;
      auto [it, inserted] = queue.group_deadlines_.try_emplace(batch->endpoint_group_id, at);
      if (!inserted && at < it->second) it->second = at;
    }
    // The worker loop's next wait ends at the deadline.
    return true;
  }
  auto selection = std::get<endpoint_groups::EndpointSelection>(std::move(*reservation));
  for (const auto& chunk : batch->chunks) {
    if (!context.traces(chunk.chunk_id)) continue;
    runtime::log::info(kWorkerTarget, "Trace chunk present in queued batch",
                       {field("chunk_id", chunk.chunk_id), field("bundle_id", batch->bundle_id),
                        field("range_count", batch->ranges.size()), field("chunk_count", batch->chunks.size()),
                        field("total_compressed_bytes", batch->total_compressed_bytes)});
  }
  // Waits while the channel is full; the dispatcher drains it until shutdown,
  // which ends this loop before closing the channel.
  (void)queue.batch_sender_.send(BatchMessage{std::move(*batch), std::move(selection)});
  return true;
}

void ChunkDownloadWorker::dispatch_batches(std::shared_ptr<ChunkDownloadQueue> queue, BatchChannel::Receiver receiver) {
  while (auto message = receiver.receive()) {
    if (message->first.chunks.empty()) continue;  // dropped with its selection
    queue->spawn([batch = std::move(message->first), selection = std::move(message->second),
                  context = queue->context_]() mutable {
      download_batch(std::move(batch), std::move(selection), std::move(context));
    });
  }
}


}  // namespace patcher::patch::executor::chunk_download_queue
