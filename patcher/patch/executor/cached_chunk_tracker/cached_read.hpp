#pragma once
// Reading one chunk that the plan serves from the chunk cache. The guard is
// taken before the chunk's presence is checked, so a chunk found in the
// cache stays there for the copy; a chunk that already left the cache
// (evicted early, or its write failed) is read from its local source instead
// of failing the slice.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/cached_chunk_tracker/tracker.hpp"

namespace patcher::patch::executor {

enum class CachedReadSource : std::uint8_t { Cache, Local };

// `consume`: the read is a planned cache read (it releases one reference).
// `read_local` fills the destination from the chunk's local source.
// `dest` must stay valid until completion.
boost::asio::awaitable<PatcherResult<CachedReadSource>> read_cached_or_local(
    std::shared_ptr<chunk_cache::PatchChunkCache> cache, std::shared_ptr<CachedChunkTracker> tracker,
    std::int64_t chunk_id, bool consume, std::span<std::uint8_t> dest,
    std::function<boost::asio::awaitable<PatcherResult<void>>(std::span<std::uint8_t>)> read_local);

}  // namespace patcher::patch::executor
