#pragma once
// ManifestChunkIndex: every chunk of every bundle with its byte range inside
// the bundle file and the bundle's endpoint group, sorted by chunk id
// compared as unsigned 64-bit values. Immutable once built; shared.

#include <cstdint>
#include <memory>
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
  explicit ManifestChunkIndex(std::vector<ManifestChunkIndexEntry> sorted) : entries_(std::move(sorted)) {}

  const std::vector<ManifestChunkIndexEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // One entry with this chunk id, or null. For a chunk listed twice any of
  // its entries may come back.
  const ManifestChunkIndexEntry* find(std::int64_t chunk_id) const;

 private:
  std::vector<ManifestChunkIndexEntry> entries_;
};

namespace manifest_utils {

// Builds the index of a loaded reader (an unloaded one is a programming error).
std::shared_ptr<const ManifestChunkIndex> build_chunk_index(const PatchManifestReader& reader);

}  // namespace manifest_utils
}  // namespace patcher::patch
