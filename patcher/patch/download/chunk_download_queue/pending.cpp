/*
 * Keeps pending chunks in an id set that rejects duplicates, a map of bundles that orders chunks
 * by file position, and a deque of bundles waiting for their turn. An insert feeds all three and
 * the running totals. The consumer takes a bundle with take_ready, drains chunks with pop_first,
 * and calls reschedule if some remain. A batch that could not start comes back through restore.
 */
#include "patcher/patch/download/chunk_download_queue/pending.hpp"

#include <algorithm>

#include "patcher/patch/endpoint_groups/saturating.hpp"

namespace patcher::patch::executor::chunk_download_queue {
using endpoint_groups::saturating_add;
using endpoint_groups::saturating_mul;
using endpoint_groups::saturating_sub;

bool PendingChunks::insert(const ManifestChunkEntry& entry) {
  // The id set decides first, so a duplicate leaves the totals and the bundles untouched.
  if (!ids_.insert(entry.chunk_id).second) return false;
  uncompressed_bytes_ = saturating_add(uncompressed_bytes_, entry.uncompressed_size);
  compressed_bytes_ = saturating_add(compressed_bytes_, entry.compressed_size);
  chunk_count_ = saturating_add(chunk_count_, 1);
  const BundleKey key{entry.bundle_id, entry.endpoint_group_id};
  auto [it, created] = bundles_.try_emplace(key);
  if (created) {
    it->second.bundle_id = entry.bundle_id;
    it->second.endpoint_group_id = entry.endpoint_group_id;
  }
  it->second.chunks.emplace(std::pair{entry.offset, static_cast<std::uint64_t>(entry.chunk_id)}, entry);
  // The flag mirrors membership in ready_, so a bundle stands there at most once however many
  // chunks it gains.
  if (!it->second.in_ready_queue) {
    ready_.push_back(key);
    it->second.in_ready_queue = true;
  }
  return true;
}

const ManifestChunkEntry* PendingChunks::peek_first(const BundleKey& bundle) const {
  auto it = bundles_.find(bundle);
  if (it == bundles_.end() || it->second.chunks.empty()) return nullptr;
  return &it->second.chunks.begin()->second;
}

std::optional<ManifestChunkEntry> PendingChunks::pop_first(const BundleKey& bundle) {
  auto it = bundles_.find(bundle);
  if (it == bundles_.end() || it->second.chunks.empty()) return std::nullopt;
  auto first = it->second.chunks.begin();
  // Copied before the erase, which destroys the map node that first points to.
  const ManifestChunkEntry entry = first->second;
  it->second.chunks.erase(first);
  ids_.erase(entry.chunk_id);
  uncompressed_bytes_ = saturating_sub(uncompressed_bytes_, entry.uncompressed_size);
  compressed_bytes_ = saturating_sub(compressed_bytes_, entry.compressed_size);
  chunk_count_ = saturating_sub(chunk_count_, 1);
  // Only the worker loop empties a bundle, after taking it off the ready
  // bundles, so an entry never disappears while it stands there.
  if (it->second.chunks.empty()) bundles_.erase(it);
  return entry;
}

void PendingChunks::reschedule(const BundleKey& bundle) {
  auto it = bundles_.find(bundle);
  if (it == bundles_.end() || it->second.chunks.empty() || it->second.in_ready_queue) return;
  ready_.push_back(bundle);
  it->second.in_ready_queue = true;
}

// Only bundles that gained a chunk move. They are pushed to the front in ascending key order, so
// bundles 3 and 5 end up with 5 ahead of 3.
void PendingChunks::restore(const std::vector<ManifestChunkEntry>& entries) {
  std::set<BundleKey> bundles;
  for (const auto& entry : entries)
    if (insert(entry)) bundles.insert({entry.bundle_id, entry.endpoint_group_id});
  for (const auto& key : bundles) {
    auto it = std::find(ready_.begin(), ready_.end(), key);
    if (it == ready_.end()) continue;
    ready_.erase(it);
    ready_.push_front(key);
  }
}

std::optional<BundleKey> PendingChunks::take_ready() {
  if (ready_.empty()) return std::nullopt;
  const BundleKey key = ready_.front();
  ready_.pop_front();
  // With the flag cleared, a later insert or reschedule can queue the bundle again.
  if (auto it = bundles_.find(key); it != bundles_.end()) it->second.in_ready_queue = false;
  return key;
}

void PendingChunks::clear() {
  ids_.clear();
  bundles_.clear();
  ready_.clear();
  uncompressed_bytes_ = 0;
  compressed_bytes_ = 0;
  chunk_count_ = 0;
}

}  // namespace patcher::patch::executor::chunk_download_queue
