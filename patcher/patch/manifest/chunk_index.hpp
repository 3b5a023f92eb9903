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
  // What a lookup finds without reading the entry itself.
  struct Found {
    std::uint32_t entry = 0;  // index into entries() plus one; 0: no such chunk
    std::int32_t uncompressed_size = 0;
  };
  // find for every id at once, reading one table line per id, with the
  // reads of later ids started early (out[i] for ids[i]; the sizes must agree).
  // A long list of ids (one for every 16 slots or more) against a table of
  // kPartitionedMinSlots or more, larger than a usual last-level cache, is
  // looked up region by region of the table (same results); a smaller
  // table, mostly in the cache already, is faster read at random.
  void find_sizes(std::span<const std::int64_t> ids, std::span<Found> out) const;
  static constexpr std::size_t kPartitionedMinSlots = std::size_t{1} << 20;  // 16 MiB

 private:
  // Slots per region of the region-by-region lookup (64 KiB), and the most
  // regions (each is a stream of writes when the ids are put in order).
  static constexpr std::size_t kRegionSlots = 4096;
  static constexpr std::size_t kMaxRegions = 1024;
  void find_sizes_partitioned(std::span<const std::int64_t> ids, std::span<Found> out) const;
  std::uint64_t slot_of(std::int64_t chunk_id) const;
  // The slot holding the chunk, or the free slot that ends its run.
  std::uint64_t probe(std::int64_t chunk_id) const;

  std::vector<ManifestChunkIndexEntry> entries_;
  // Open addressing with linear probing; entry 0 marks a free slot. Keyed
  // per index so that no manifest can aim its ids at one run of slots. A
  // slot carries the id and the uncompressed size, so that a lookup that
  // needs no more reads one line. Empty when there are too many entries
  // for 32-bit indices (find then searches the sorted entries).
  struct Slot {
    std::int64_t chunk_id = 0;
    std::uint32_t entry = 0;  // index into entries_ plus one
    std::int32_t uncompressed_size = 0;
  };
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::uint64_t key_ = 0;
};

namespace manifest_utils {

// Builds the index of a loaded reader (an unloaded one is a programming error).
std::shared_ptr<const ManifestChunkIndex> build_chunk_index(const PatchManifestReader& reader);

}  // namespace manifest_utils
}  // namespace patcher::patch
