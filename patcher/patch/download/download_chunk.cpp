#include "patcher/patch/download/download_chunk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/log.hpp"
#include "runtime/sync/block_on.hpp"

namespace patcher::patch::executor {
namespace {
namespace cdq = chunk_download_queue;
using runtime::log::field;
using Result = PatcherResult<cdq::DownloadedChunkHandle>;

std::string upper_hex(std::int64_t id) { return fmt::format("{:016X}", static_cast<std::uint64_t>(id)); }

// The completed-chunk read: the downloaded table, else the chunk cache
// (pinned while it is read, so an eviction cannot hand out the bytes of
// whatever reuses its space); none when neither has it.
boost::asio::awaitable<Result> read_ready(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id) {
  if (auto chunk = queue.take_downloaded(chunk_id)) co_return chunk;
  const auto cache = queue.chunk_cache();
  if (!cache || !cache->contains(chunk_id)) co_return cdq::DownloadedChunkHandle{};
  cache->pin_chunk(chunk_id);
  auto read = co_await cache->read_chunk(chunk_id);
  cache->unpin_chunk(chunk_id);
  if (!read) co_return std::unexpected(PatcherError::with_context("Error reading chunk from the cache", std::move(read.error())));
  if (!*read) co_return cdq::DownloadedChunkHandle{};  // evicted before it was pinned
  co_return queue.store_and_take(chunk_id, std::move(**read));
}

bool held_elsewhere(const cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id) {
  if (queue.is_downloaded(chunk_id)) return true;
  const auto cache = queue.chunk_cache();
  return cache && cache->contains(chunk_id);
}

Result cancelled(cdq::ChunkDownloadQueue& queue) {
  queue.update_waiters();
  return std::unexpected(PatcherError::cancelled());
}

void emit(const cdq::ChunkDownloadQueue& queue, events::PatchEvent event) {
  if (const auto emitter = queue.events()) emitter->emit(std::move(event));
}

void still_waiting(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id, const cdq::ChunkWaiter& waiter) {
  const auto s = queue.snapshot();
  const auto cache = queue.chunk_cache();
  runtime::log::warn(cdq::kQueueTarget, "Chunk wait diag: still waiting",
                     {field("chunk_id", upper_hex(chunk_id)), field("queued", queue.is_queued(chunk_id)),
                      field("pending", queue.is_pending(chunk_id)), field("downloaded", queue.is_downloaded(chunk_id)),
                      field("cached", cache && cache->contains(chunk_id)), field("waiting", queue.has_waiter(chunk_id)),
                      field("waiter_status", waiter.state() == cdq::ChunkWaiter::kReady),
                      field("outstanding_requests", s.outstanding_requests),
                      field("outstanding_compressed_bytes", s.outstanding_compressed_bytes)});
}

// Waits for the waiter's next change; when the diagnostic interval passes
// first, warns and returns (the caller looks again and registers anew, since
// an ended wait cannot be resumed).
boost::asio::awaitable<void> wait_for_change(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id,
                                             const cdq::ChunkWaiter& waiter, runtime::async::Notify::Waiter& change,
                                             std::optional<std::uint64_t> diag_ms) {
  const auto& token = queue.cancellation_token();
  if (!diag_ms) {
    (void)co_await change.wait(token);
    co_return;
  }
  auto slice = token.child();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // A deadline past the clock's range means no timer.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  if (room.count() <= 0 || *diag_ms >= static_cast<std::uint64_t>(room.count())) {
    (void)co_await change.wait(token);
    co_return;
  }
  timer.expires_at(now + std::chrono::milliseconds(*diag_ms));
  timer.async_wait([slice](const boost::system::error_code& ec) {
    if (!ec) slice.cancel();
  });
  const auto wake = co_await change.wait(slice);
  timer.cancel();
  if (wake == runtime::async::Wake::Cancelled && !token.is_cancelled()) still_waiting(queue, chunk_id, waiter);
}

// The room of a chunk this reader claimed, given back should the reader leave
// (an error, or its coroutine destroyed) without taking the bytes; once it
// has them, their last holder's release frees the room instead.
class ClaimGuard {
 public:
  explicit ClaimGuard(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id) : queue_(queue), chunk_id_(chunk_id) {}
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard() {
    if (claimed_) queue_.release_queued(chunk_id_);
  }
  void claimed() { claimed_ = true; }
  // The result goes to the caller: a chunk it took is released by it.
  Result pass(Result result) {
    if (result && *result) claimed_ = false;
    return result;
  }

 private:
  cdq::ChunkDownloadQueue& queue_;
  std::int64_t chunk_id_;
  bool claimed_ = false;
};

boost::asio::awaitable<Result> run_download_chunk(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id,
                                                  const cdq::ManifestChunkEntry& entry) {
  queue.ensure_workers_started();
  const auto& token = queue.cancellation_token();

  // First look.
  auto first = co_await read_ready(queue, chunk_id);
  if (!first) co_return first;
  if (*first) {
    // Its room stays taken until the caller releases the bytes.
    (void)queue.claim_queued(chunk_id);
    co_return first;
  }

  auto waiter = queue.waiter_for(chunk_id);
  emit(queue, events::event::ChunkWaitStarted{static_cast<std::uint64_t>(chunk_id), entry.compressed_size});

  // Make sure the prefetch reaches the chunk, and claim it there. A claim
  // leaves the chunk's bytes counted against the limit, so it frees no room.
  ClaimGuard claim(queue, chunk_id);
  for (;;) {
    auto changed = queue.state_waiter();  // before looking, so no change is missed
    if (held_elsewhere(queue, chunk_id)) {
      if (queue.claim_queued(chunk_id)) claim.claimed();
      break;
    }
    if (queue.claim_queued(chunk_id)) {
      claim.claimed();
      break;
    }
    if (auto error = waiter->error()) co_return std::unexpected(std::move(*error));
    if (token.is_cancelled()) co_return cancelled(queue);
    if (queue.request_chunk()) {
      queue.wake_worker();
      continue;
    }
    (void)co_await changed.wait(token);
  }

  // Second look.
  auto second = co_await read_ready(queue, chunk_id);
  if (!second) co_return second;
  if (*second) {
    queue.signal_waiter_ready(chunk_id, waiter);
    co_return claim.pass(std::move(second));
  }

  emit(queue, events::event::ChunkWaitRestarted{static_cast<std::uint64_t>(chunk_id), entry.compressed_size});
  const auto diag_ms = queue.config().settings.chunk_wait_diag_ms;
  for (;;) {
    auto change = waiter->subscribe();  // before looking, so no completion is missed
    auto ready = co_await read_ready(queue, chunk_id);
    if (!ready) co_return ready;
    if (*ready) {
      queue.signal_waiter_ready(chunk_id, waiter);
      co_return claim.pass(std::move(ready));
    }
    if (auto error = waiter->error()) co_return std::unexpected(std::move(*error));
    if (token.is_cancelled()) co_return cancelled(queue);
    if (waiter->state() == cdq::ChunkWaiter::kReady) {
      // The completion stores the chunk before it marks the waiter ready,
      // and it may have landed between the look above and this test: look
      // once more before taking the chunk for gone.
      auto again = co_await read_ready(queue, chunk_id);
      if (!again) co_return again;
      if (*again) {
        queue.signal_waiter_ready(chunk_id, waiter);
        co_return claim.pass(std::move(again));
      }
      runtime::log::warn(cdq::kQueueTarget, "Waiter signaled without ready chunk data",
                         {field("chunk_id", upper_hex(chunk_id)), field("waiter_status", true)});
      // Its other readers released it between its arrival and this look; the
      // queue does not fetch a chunk twice, so say so instead of waiting forever.
      co_return std::unexpected(PatcherError::invalid_state(
          fmt::format("Downloaded chunk {} was released before it was read", upper_hex(chunk_id))));
    }
    co_await wait_for_change(queue, chunk_id, *waiter, change, diag_ms);
  }
}
}  // namespace

boost::asio::awaitable<Result> download_chunk(std::shared_ptr<cdq::ChunkDownloadQueue> queue, std::int64_t chunk_id) {
  const auto& stats = queue->wait_stats();
  const auto started = stats ? stats->clock().now() : std::chrono::nanoseconds{};
  auto entry = cdq::find_chunk_entry(queue->chunk_index(), chunk_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto result = co_await run_download_chunk(*queue, chunk_id, *entry);
  if (stats) stats->record(runtime::elapsed_ms(started, stats->clock().now()));
  co_return result;
}

Result download_chunk(cdq::ChunkDownloadQueue& queue, std::int64_t chunk_id) {
  return runtime::sync::block_on(download_chunk(queue.shared_from_this(), chunk_id));
}

}  // namespace patcher::patch::executor
