/*
 * Keeps two tables in step with the chunk cache: how many planned reads each chunk has left, and
 * which chunks the tracker itself has pinned. A guard adds a short-lived pin of its own around
 * each read. When a consuming guard goes, it drops that pin first and then gives back one planned
 * read; the last one removes the tracker's pin and lets the guard evict the chunk.
 */
#include "patcher/patch/executor/cached_chunk_tracker/tracker.hpp"

#include <fmt/format.h>

#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using runtime::log::field;

std::string hex_id(std::int64_t id) { return fmt::format("{:016X}", std::uint64_t(id)); }

}  // namespace

CachedChunkTracker::Options CachedChunkTracker::default_options() { return Options{settings::cache_ref_diag()}; }

CachedChunkTracker::CachedChunkTracker(Private, Options options) : options_(std::move(options)) {}

bool CachedChunkTracker::diag_applies(std::int64_t chunk_id) const {
  return settings::chunk_selected(options_.diag_selector, chunk_id);
}

void CachedChunkTracker::pin_if_referenced(chunk_cache::PatchChunkCache& cache, std::int64_t chunk_id) {
  {
    std::lock_guard lock(counts_mutex_);
    auto it = ref_counts_.find(chunk_id);
    // An absent count means no planned read is left, or none was ever planned, so the chunk gets
    // no lasting pin.
    if (it == ref_counts_.end()) return;
    if (diag_applies(chunk_id)) {
      runtime::log::debug(kTrackerTarget, "Cache ref diag: pin if referenced",
                          {field("chunk_id", hex_id(chunk_id)), field("refcount", it->second)});
    }
  }
  std::lock_guard lock(pins_mutex_);
  // The set insert makes repeated calls harmless: the cache is pinned on the first one only, which
  // matches the single unpin made on the last release.
  if (pins_.insert(chunk_id).second) cache.pin_chunk(chunk_id);
}

// With a count of 2, the first call lowers it to 1 and returns false; the second erases the entry,
// drops the tracker's pin and returns true. A stored count is at least 1, because creation skips
// zeros and the last release erases.
bool CachedChunkTracker::release_after_use(chunk_cache::PatchChunkCache& cache, std::int64_t chunk_id) {
  {
    std::lock_guard lock(counts_mutex_);
    auto it = ref_counts_.find(chunk_id);
    if (it == ref_counts_.end()) {
      // One consuming read more than the plan counted ends up here. It is logged and answered with
      // false, so the caller does not evict.
      runtime::log::error(kTrackerTarget, fmt::format("Error checking for eviction of cached chunk {}", hex_id(chunk_id)));
      return false;
    }
    if (it->second >= 2) {
      --it->second;
      if (diag_applies(chunk_id)) {
        runtime::log::debug(kTrackerTarget, "Cache ref diag: release after use",
                            {field("chunk_id", hex_id(chunk_id)), field("refcount", it->second),
                             field("unpinned", false)});
      }
      return false;
    }
    // Erasing instead of storing 0 makes later pin_if_referenced() calls for this chunk do
    // nothing.
    ref_counts_.erase(it);
  }
  std::lock_guard lock(pins_mutex_);
  // The tracker may hold no pin for this chunk, so the cache is unpinned only when the set really
  // had it.
  if (pins_.erase(chunk_id) != 0) cache.unpin_chunk(chunk_id);
  if (diag_applies(chunk_id)) {
    runtime::log::debug(kTrackerTarget, "Cache ref diag: release after use",
                        {field("chunk_id", hex_id(chunk_id)), field("refcount", 0), field("unpinned", true)});
  }
  return true;
}

std::optional<std::uint32_t> CachedChunkTracker::ref_count(std::int64_t chunk_id) const {
  std::lock_guard lock(counts_mutex_);
  auto it = ref_counts_.find(chunk_id);
  if (it == ref_counts_.end()) return std::nullopt;
  return it->second;
}

bool CachedChunkTracker::holds_pin(std::int64_t chunk_id) const {
  std::lock_guard lock(pins_mutex_);
  return pins_.contains(chunk_id);
}

std::shared_ptr<CachedChunkGuard> CachedChunkGuard::read(std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                                                         std::shared_ptr<CachedChunkTracker> tracker,
                                                         std::int64_t chunk_id) {
  return std::make_shared<CachedChunkGuard>(Private{}, std::move(cache), std::move(tracker), chunk_id, false);
}

std::shared_ptr<CachedChunkGuard> CachedChunkGuard::consume(std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                                                            std::shared_ptr<CachedChunkTracker> tracker,
                                                            std::int64_t chunk_id) {
  return std::make_shared<CachedChunkGuard>(Private{}, std::move(cache), std::move(tracker), chunk_id, true);
}

CachedChunkGuard::CachedChunkGuard(Private, std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                                   std::shared_ptr<CachedChunkTracker> tracker, std::int64_t chunk_id, bool consuming)
    : cache_(std::move(cache)), tracker_(std::move(tracker)), chunk_id_(chunk_id), consuming_(consuming) {
  // The tracker's pin first, so the guard's own pin never blocks the
  // eviction that its own release makes.
  tracker_->pin_if_referenced(*cache_, chunk_id_);
  // This pin is taken whether or not reads are planned, so a chunk without a count is also held
  // while it is copied.
  cache_->pin_chunk(chunk_id_);
}

CachedChunkGuard::~CachedChunkGuard() {
  // The guard's pin must go before the eviction below, or it would itself keep the chunk in the
  // cache. A read guard stops after this and leaves the counts alone.
  cache_->unpin_chunk(chunk_id_);
  if (!consuming_) return;
  if (tracker_->release_after_use(*cache_, chunk_id_)) cache_->evict_chunk(chunk_id_);
}

bool is_chunk_cached(const chunk_cache::PatchChunkCache& cache, std::int64_t chunk_id) {
  runtime::log::Span span(runtime::log::Level::Trace, "patcher::patch::executor::context", "is_chunk_cached",
                          {field("chunk_id", chunk_id)});
  return cache.contains(chunk_id);
}

}  // namespace patcher::patch::executor
