#pragma once
// The queue's pending work: admitted chunks not yet taken into a batch,
// grouped by bundle in file order, with the bundles waiting for the worker
// loop oldest first. Not synchronised: its owner keeps it behind a mutex
// (the retry path of a batch uses a private one).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace patcher::patch::executor::chunk_download_queue {

// Where a chunk lives: its bundle, its compressed bytes in the bundle file,
// and the bundle's endpoint group.
struct ManifestChunkEntry {
  std::int64_t chunk_id = 0;
  std::int64_t bundle_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t endpoint_group_id = 0;
  bool operator==(const ManifestChunkEntry&) const = default;
};

using BundleKey = std::pair<std::int64_t, std::uint16_t>;  // (bundle id, endpoint group id)

struct BundlePending {
  std::int64_t bundle_id = 0;
  std::uint16_t endpoint_group_id = 0;
  // Keyed by (offset, chunk id as unsigned): chunks come out in file order.
  std::map<std::pair<std::uint64_t, std::uint64_t>, ManifestChunkEntry> chunks;
  bool in_ready_queue = false;
};

class PendingChunks {
 public:
  // False, changing nothing, when the chunk is already pending.
  bool insert(const ManifestChunkEntry& entry);
  // The bundle's first chunk in file order, left in place.
  const ManifestChunkEntry* peek_first(const BundleKey& bundle) const;
  std::optional<ManifestChunkEntry> pop_first(const BundleKey& bundle);
  // Back of the ready bundles when the bundle has chunks and is not there yet.
  void reschedule(const BundleKey& bundle);
  // Puts back the chunks of a batch that could not start, its bundle at the
  // front of the ready bundles: it was the oldest when it was taken, and
  // waiting for an endpoint must not send it behind every later bundle.
  void restore(const std::vector<ManifestChunkEntry>& entries);
  // The front of the ready bundles, its flag cleared.
  std::optional<BundleKey> take_ready();

  std::size_t ready_count() const { return ready_.size(); }
  std::size_t bundle_count() const { return bundles_.size(); }
  bool contains(std::int64_t chunk_id) const { return ids_.contains(chunk_id); }
  bool has_chunks(const BundleKey& bundle) const { return bundles_.contains(bundle); }
  std::uint64_t chunk_count() const { return chunk_count_; }
  std::uint64_t uncompressed_bytes() const { return uncompressed_bytes_; }
  std::uint64_t compressed_bytes() const { return compressed_bytes_; }
  void clear();

 private:
  std::set<std::int64_t> ids_;
  std::map<BundleKey, BundlePending> bundles_;
  std::deque<BundleKey> ready_;
  std::uint64_t uncompressed_bytes_ = 0;
  std::uint64_t compressed_bytes_ = 0;
  std::uint64_t chunk_count_ = 0;
};

}  // namespace patcher::patch::executor::chunk_download_queue
