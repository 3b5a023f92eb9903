#include "patcher/patch/executor/download_chunk.hpp"

#include <fmt/format.h>

#include "runtime/sync/block_on.hpp"

namespace patcher::patch::executor {
namespace {
namespace cdq = chunk_download_queue;

// The chunk from the downloaded table, else from the chunk cache (pinned
// while it is read, so an eviction cannot hand out the bytes of whatever
// reuses its space); none when neither has it.
PatcherResult<cdq::DownloadedChunkHandle> take_ready(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id) {
  if (auto chunk = queue.take_downloaded(chunk_id)) return chunk;
  const auto& cache = queue.chunk_cache();
  if (!cache || !cache->contains(chunk_id)) return nullptr;
  cache->pin_chunk(chunk_id);
  auto read = runtime::sync::block_on(cache->read_chunk(chunk_id));
  cache->unpin_chunk(chunk_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return nullptr;  // evicted before it was pinned
  return queue.store_and_take(chunk_id, std::move(**read));
}

PatcherResult<cdq::DownloadedChunkHandle> cancelled(cdq::ChunkDownloadQueue& queue) {
  queue.update_waiters();
  return std::unexpected(PatcherError::cancelled());
}
}  // namespace

PatcherResult<cdq::DownloadedChunkHandle> download_chunk(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id) {
  if (auto entry = cdq::find_chunk_entry(queue.chunk_index(), chunk_id); !entry)
    return std::unexpected(std::move(entry.error()));
  queue.ensure_workers_started();
  const auto& token = queue.cancellation_token();
  for (;;) {
    auto ready = take_ready(queue, chunk_id);
    if (!ready || *ready) return ready;

    auto waiter = queue.waiter_for(chunk_id);
    // Claim the chunk: it leaves the admission accounting once a reader waits
    // for it, which frees room for the chunks behind it.
    bool claimed = false;
    while (!claimed) {
      if (queue.is_downloaded(chunk_id) || (queue.chunk_cache() && queue.chunk_cache()->contains(chunk_id))) {
        queue.release_queued(chunk_id);
        break;  // ready meanwhile: take it below
      }
      if (queue.claim_queued(chunk_id)) {
        queue.notify_state_changed();
        claimed = true;
        break;
      }
      if (auto error = waiter->error()) return std::unexpected(std::move(*error));
      if (token.is_cancelled()) return cancelled(queue);
      if (queue.request_chunk()) {
        queue.wake_worker();
        continue;
      }
      (void)queue.wait_state_changed();
    }
    if (claimed) {
      const auto state = waiter->wait(token);
      if (state == cdq::ChunkWaiter::kFailed) {
        if (auto error = waiter->error()) return std::unexpected(std::move(*error));
        return std::unexpected(PatcherError::cancelled());
      }
      if (state == cdq::ChunkWaiter::kWaiting) return cancelled(queue);
    }
    auto taken = take_ready(queue, chunk_id);
    if (!taken) return taken;
    if (*taken) {
      queue.signal_waiter_ready(chunk_id, waiter);
      return taken;
    }
    if (!claimed) continue;  // it was ready a moment ago; look again
    // Its other readers released it between its arrival and this take; the
    // queue does not fetch a chunk twice, so say so instead of waiting forever.
    return std::unexpected(PatcherError::invalid_state(
        fmt::format("Downloaded chunk {:016X} was released before it was read", static_cast<std::uint64_t>(chunk_id))));
  }
}

}  // namespace patcher::patch::executor
