#pragma once
// ManifestChunkIndex: every chunk of every bundle with its byte range inside
// the bundle file and the bundle's endpoint group, sorted by chunk id
// compared as unsigned 64-bit values, with a hashed lookup by chunk id.
// Immutable once built; shared.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace patcher::patch {

class PatchManifestReader;

struct ManifestChunkIndexEntry {
  std::int64_t chunk_id = 0;
  std::int64_t bundle_id = 0;
  std::uint64_t offset = 0;  // inside the bundle file
  std::int32_t compressed_size = 0;
  std::int32_t uncompressed_size = 0;
  std::uint16_t endpoint_group_id = 0;
  bool operator==(const ManifestChunkIndexEntry&) const = default;
};

class ManifestChunkIndex {
 public:
  ManifestChunkIndex() = default;
  explicit ManifestChunkIndex(std::vector<ManifestChunkIndexEntry> sorted);

  const std::vector<ManifestChunkIndexEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // One entry with this chunk id, or null. For a chunk listed twice any of
  // its entries may come back (always the same one for one index).
  const ManifestChunkIndexEntry* find(std::int64_t chunk_id) const;
  // find for every id at once (out[i] for ids[i]; the sizes must agree),
  // with the memory reads of later ids started early. The entries found are
  // on their way to the cache when it returns.
  void find_many(std::span<const std::int64_t> ids, std::span<const ManifestChunkIndexEntry*> out) const;

 private:
  std::uint64_t slot_of(std::int64_t chunk_id) const;

  std::vector<ManifestChunkIndexEntry> entries_;
  // Open addressing with linear probing: (entry index + 1) << 32 | the upper
  // half of the hash; 0 is a free slot. Keyed per index so that no manifest
  // can aim its ids at one run of slots. Empty when there are too many
  // entries for 32-bit indices (find then searches the sorted entries).
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
  std::uint64_t key_ = 0;
};

namespace manifest_utils {

// Builds the index of a loaded reader (an unloaded one is a programming error).
std::shared_ptr<const ManifestChunkIndex> build_chunk_index(const PatchManifestReader& reader);

}  // namespace manifest_utils
}  // namespace patcher::patch
