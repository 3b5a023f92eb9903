#pragma once
// CachedChunkTracker: turns the plan's planned cache reads per chunk into
// pins and evictions of the chunk cache. A chunk stored while reads of it
// are still planned is pinned once by the tracker; each consuming read
// releases one planned read after the copy, and the last one drops the
// tracker's pin and evicts the chunk. Every read from the cache holds a pin
// of its own through a CachedChunkGuard while it copies.
//
// One tracker per plan execution, shared (std::shared_ptr) through the
// executor context. Lock order: the count lock and the pin lock are never
// held together; the cache's index lock is taken inside the pin lock.
// Nothing here waits for I/O.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "patcher/patch/chunk_cache/cache.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kTrackerTarget = "patcher::patch::executor::cached_chunk_tracker";

class CachedChunkTracker {
  struct Private {};

 public:
  struct Options {
    // Chunks whose reference changes are logged (the patcher_CACHE_REF_DIAG
    // setting by default): a fragment of the lower-case hex id.
    std::optional<std::string> diag_selector;
  };

  // From the plan's records (anything with chunk_id and ref_count): a record
  // with a count of 0 is skipped, a later record for a chunk replaces an
  // earlier one.
  template <class Records>
  static std::shared_ptr<CachedChunkTracker> create(const Records& records);
  template <class Records>
  static std::shared_ptr<CachedChunkTracker> create(const Records& records, Options options) {
    auto tracker = std::make_shared<CachedChunkTracker>(Private{}, std::move(options));
    for (const auto& r : records) {
      if (r.ref_count != 0) tracker->ref_counts_[std::int64_t(r.chunk_id)] = std::uint32_t(r.ref_count);
    }
    return tracker;
  }

  CachedChunkTracker(Private, Options options);
  CachedChunkTracker(const CachedChunkTracker&) = delete;
  CachedChunkTracker& operator=(const CachedChunkTracker&) = delete;

  // Pins the chunk once when reads of it are still planned.
  void pin_if_referenced(chunk_cache::PatchChunkCache& cache, std::int64_t chunk_id);

  // For inspection.
  std::optional<std::uint32_t> ref_count(std::int64_t chunk_id) const;
  bool holds_pin(std::int64_t chunk_id) const;

 private:
  friend class CachedChunkGuard;
  static Options default_options();
  // One planned read is done; true when it was the last one.
  bool release_after_use(chunk_cache::PatchChunkCache& cache, std::int64_t chunk_id);
  bool diag_applies(std::int64_t chunk_id) const;

  const Options options_;
  mutable std::mutex counts_mutex_;
  std::unordered_map<std::int64_t, std::uint32_t> ref_counts_;
  mutable std::mutex pins_mutex_;
  std::unordered_set<std::int64_t> pins_;
};

template <class Records>
std::shared_ptr<CachedChunkTracker> CachedChunkTracker::create(const Records& records) {
  return create(records, default_options());
}

// A pin held while one chunk is read from the cache. A read guard only pins;
// a consuming guard also releases one planned read when it goes, and evicts
// the chunk when that was the last one (unless another reader still pins it).
// Shared by the reader's tasks; released when the last holder drops it.
class CachedChunkGuard {
  struct Private {};

 public:
  static std::shared_ptr<CachedChunkGuard> read(std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                                                std::shared_ptr<CachedChunkTracker> tracker, std::int64_t chunk_id);
  static std::shared_ptr<CachedChunkGuard> consume(std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                                                   std::shared_ptr<CachedChunkTracker> tracker, std::int64_t chunk_id);

  CachedChunkGuard(Private, std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                   std::shared_ptr<CachedChunkTracker> tracker, std::int64_t chunk_id, bool consuming);
  ~CachedChunkGuard();
  CachedChunkGuard(const CachedChunkGuard&) = delete;
  CachedChunkGuard& operator=(const CachedChunkGuard&) = delete;

  std::int64_t chunk_id() const { return chunk_id_; }
  // Whether the chunk is in the cache. Asked under the guard's pin, so a
  // true answer holds until the guard goes.
  bool cached() const { return cache_->contains(chunk_id_); }

 private:
  const std::shared_ptr<chunk_cache::PatchChunkCache> cache_;
  const std::shared_ptr<CachedChunkTracker> tracker_;
  const std::int64_t chunk_id_;
  const bool consuming_;
};

// Whether the chunk is stored in the cache now.
bool is_chunk_cached(const chunk_cache::PatchChunkCache& cache, std::int64_t chunk_id);

}  // namespace patcher::patch::executor
