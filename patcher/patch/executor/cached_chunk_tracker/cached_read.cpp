/*
 * Serves one chunk from the cache if it is there and from its local source otherwise, reporting
 * which one was used. The guard lives in the coroutine's frame, so its pin spans both awaits.
 */
#include "patcher/patch/executor/cached_chunk_tracker/cached_read.hpp"

namespace patcher::patch::executor {

boost::asio::awaitable<PatcherResult<CachedReadSource>> read_cached_or_local(
    std::shared_ptr<chunk_cache::PatchChunkCache> cache, std::shared_ptr<CachedChunkTracker> tracker,
    std::int64_t chunk_id, bool consume, std::span<std::uint8_t> dest,
    std::function<boost::asio::awaitable<PatcherResult<void>>(std::span<std::uint8_t>)> read_local) {
  // Released on every path, also when the read fails.
  auto guard = consume ? CachedChunkGuard::consume(cache, tracker, chunk_id)
                       : CachedChunkGuard::read(cache, tracker, chunk_id);
  if (guard->cached()) {
    auto read = co_await cache->read_chunk_into(chunk_id, dest, dest.size());
    if (!read) co_return std::unexpected(std::move(read.error()));
    // A false result is a miss, not an error, and falls through to the local read, which fills the
    // same buffer from the start.
    if (*read) co_return CachedReadSource::Cache;
  }
  auto local = co_await read_local(dest);
  if (!local) co_return std::unexpected(std::move(local.error()));
  co_return CachedReadSource::Local;
}

}  // namespace patcher::patch::executor
