#include "patcher/patch/manifest/chunk_index.hpp"
#include "runtime/saturating.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <random>

#include "patcher/patch/manifest/huge_pages.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "runtime/log.hpp"

namespace patcher::patch {

namespace {

bool unsigned_less(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b);
}

using runtime::saturating_add;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

ManifestChunkIndex::ManifestChunkIndex(std::vector<ManifestChunkIndexEntry> sorted) : entries_(std::move(sorted)) {
  if (entries_.empty() || entries_.size() >= std::numeric_limits<std::uint32_t>::max()) return;
  std::random_device device;
  key_ = (std::uint64_t{device()} << 32) | device();
  // At most two thirds full.
  const std::size_t capacity = std::bit_ceil(entries_.size() + entries_.size() / 2 + 1);
  slots_.reserve(capacity);
  advise_huge_pages(slots_.data(), capacity * sizeof(Slot));
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  // The slot of an entry kAhead places on is asked for before it is written:
  // the slots are reached at random, and a large table is far from the cache.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) __builtin_prefetch(&slots_[slot_of(entries_[i + kAhead].chunk_id) & mask_], 1);
    const std::int64_t id = entries_[i].chunk_id;
    // A repeated id keeps its first entry, the one the sorted search finds.
    if (i > 0 && entries_[i - 1].chunk_id == id) continue;
    Slot& slot = slots_[probe(id)];
    if (slot.entry != 0) continue;  // unsorted input
    slot = Slot{id, static_cast<std::uint32_t>(i + 1), entries_[i].uncompressed_size};
  }
}

std::uint64_t ManifestChunkIndex::slot_of(std::int64_t chunk_id) const {
  return mix((static_cast<std::uint64_t>(chunk_id) ^ key_) + 0x9E3779B97F4A7C15ull);
}

std::uint64_t ManifestChunkIndex::probe(std::int64_t chunk_id) const {
  std::uint64_t at = slot_of(chunk_id) & mask_;
  while (slots_[at].entry != 0 && slots_[at].chunk_id != chunk_id) at = (at + 1) & mask_;
  return at;
}

const ManifestChunkIndexEntry* ManifestChunkIndex::find(std::int64_t chunk_id) const {
  if (!slots_.empty()) {
    const Slot& slot = slots_[probe(chunk_id)];
    return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1];
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), chunk_id,
                             [](const ManifestChunkIndexEntry& e, std::int64_t id) { return unsigned_less(e.chunk_id, id); });
  if (it == entries_.end() || it->chunk_id != chunk_id) return nullptr;
  return &*it;
}

void ManifestChunkIndex::find_sizes(std::span<const std::int64_t> ids, std::span<Found> out) const {
  const std::size_t n = std::min(ids.size(), out.size());
  if (slots_.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      const ManifestChunkIndexEntry* e = find(ids[i]);
      out[i] = e == nullptr ? Found{} : Found{static_cast<std::uint32_t>(e - entries_.data() + 1), e->uncompressed_size};
    }
    return;
  }
  if (slots_.size() >= kPartitionedMinSlots && n >= slots_.size() / 16) {
    find_sizes_partitioned(ids.first(n), out.first(n));
    return;
  }
  constexpr std::size_t kAhead = 32;
  for (std::size_t i = 0; i < std::min(kAhead, n); ++i) __builtin_prefetch(&slots_[slot_of(ids[i]) & mask_]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&slots_[slot_of(ids[i + kAhead]) & mask_]);
    const Slot& slot = slots_[probe(ids[i])];
    out[i] = Found{slot.entry, slot.uncompressed_size};
  }
}

// The ids are put in the order of the table regions their home slots lie
// in (a stable counting pass on the region number), then looked up region
// by region: a region is small enough to stay in the cache while every id
// homed there is looked up, the next one's lines are read ahead in memory
// order meanwhile, and so the table is read about once front to back
// instead of once per id at random. The results go back to their ids'
// places in ascending order within each region.
void ManifestChunkIndex::find_sizes_partitioned(std::span<const std::int64_t> ids, std::span<Found> out) const {
  const std::size_t n = ids.size();
  const std::size_t regions = std::min(slots_.size() / kRegionSlots, kMaxRegions);
  const int shift = std::countr_zero(slots_.size() / regions);
  std::vector<std::size_t> starts(regions + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++starts[((slot_of(ids[i]) & mask_) >> shift) + 1];
  for (std::size_t r = 0; r < regions; ++r) starts[r + 1] += starts[r];
  struct Probe {
    std::int64_t chunk_id;
    std::uint64_t at;  // the id's place in `ids`
  };
  // Every place is written before it is read: no clearing first.
  const auto order = std::make_unique_for_overwrite<Probe[]>(n);
  advise_huge_pages(order.get(), n * sizeof(Probe));
  std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = (slot_of(ids[i]) & mask_) >> shift;
    order[fill[r]++] = Probe{ids[i], i};
  }
  // While one region is looked up, the lines of the next are asked for in
  // memory order, spread over the current region's lookups.
  const auto* table = reinterpret_cast<const char*>(slots_.data());
  const std::size_t region_bytes = slots_.size() / regions * sizeof(Slot);
  constexpr std::size_t kLine = 64;
  for (std::size_t at = 0; at < region_bytes; at += kLine) __builtin_prefetch(table + at);
  for (std::size_t r = 0; r < regions; ++r) {
    const char* next = r + 1 < regions ? table + (r + 1) * region_bytes : nullptr;
    const std::size_t count = starts[r + 1] - starts[r];
    const std::size_t per_lookup = count == 0 ? 0 : (region_bytes / kLine + count - 1) / count;
    std::size_t line = 0;
    for (std::size_t i = starts[r]; i < starts[r + 1]; ++i) {
      for (std::size_t k = 0; next != nullptr && k < per_lookup && line < region_bytes; ++k, line += kLine) {
        __builtin_prefetch(next + line);
      }
      const Slot& slot = slots_[probe(order[i].chunk_id)];
      out[order[i].at] = Found{slot.entry, slot.uncompressed_size};
    }
    for (; next != nullptr && line < region_bytes; line += kLine) __builtin_prefetch(next + line);
  }
}

namespace manifest_utils {

std::shared_ptr<const ManifestChunkIndex> build_chunk_index(const PatchManifestReader& reader) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::manifest_utils", "build_chunk_index");
  const Manifest& manifest = reader.manifest();
  std::uint64_t count = 0;
  for (const auto& bundle : manifest.bundles) count = saturating_add(count, bundle.chunks.size());
  auto less = [](const ManifestChunkIndexEntry& a, const ManifestChunkIndexEntry& b) {
    return unsigned_less(a.chunk_id, b.chunk_id);
  };
  // Every chunk in manifest order, each with its offset in its bundle.
  auto each_chunk = [&manifest](auto&& take) {
    for (const auto& bundle : manifest.bundles) {
      std::uint64_t offset = 0;
      for (const auto& chunk : bundle.chunks) {
        take(ManifestChunkIndexEntry{chunk.id, bundle.id, offset, chunk.compressed_size, chunk.uncompressed_size,
                                     bundle.endpoint_group_id});
        offset = saturating_add(offset, static_cast<std::uint32_t>(chunk.compressed_size));
      }
    }
  };
  std::vector<ManifestChunkIndexEntry> entries;
  entries.reserve(count);
  advise_huge_pages(entries.data(), count * sizeof(ManifestChunkIndexEntry));
  constexpr std::uint64_t kSmallList = 64;
  if (count < kSmallList || count >= std::numeric_limits<std::uint32_t>::max()) {
    each_chunk([&entries](const ManifestChunkIndexEntry& e) { entries.push_back(e); });
    std::stable_sort(entries.begin(), entries.end(), less);
    return std::make_shared<const ManifestChunkIndex>(std::move(entries));
  }
  // Sorted by id, stably (a repeated id keeps its entries in manifest
  // order). Chunk ids are content hashes, spread evenly over their range:
  // each entry is put straight into the bucket of its id's top bits, about
  // as many buckets as entries, and each bucket, mostly of one or two
  // entries, is then sorted where it lies. A comparison sort of the whole
  // list was the larger part of loading a big manifest. Ids bunched together
  // only make some buckets larger, and those are sorted by a stable
  // comparison sort: no set of ids costs more than that would.
  const int bits = std::min(20, static_cast<int>(std::bit_width(count)));
  const int shift = 64 - bits;
  auto bucket = [shift](std::int64_t id) { return static_cast<std::size_t>(static_cast<std::uint64_t>(id) >> shift); };
  std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
  for (const auto& bundle : manifest.bundles) {
    for (const auto& chunk : bundle.chunks) ++starts[bucket(chunk.id) + 1];
  }
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  entries.resize(count);
  std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
  each_chunk([&](const ManifestChunkIndexEntry& e) { entries[next[bucket(e.chunk_id)]++] = e; });
  constexpr std::ptrdiff_t kInsertionSort = 32;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const auto first = entries.begin() + starts[b];
    const auto last = entries.begin() + starts[b + 1];
    if (last - first < 2) continue;
    if (last - first > kInsertionSort) {
      std::stable_sort(first, last, less);
      continue;
    }
    for (auto i = first + 1; i != last; ++i) {  // insertion sort: stable
      const ManifestChunkIndexEntry moving = *i;
      auto j = i;
      for (; j != first && less(moving, *(j - 1)); --j) *j = *(j - 1);
      *j = moving;
    }
  }
  return std::make_shared<const ManifestChunkIndex>(std::move(entries));
}

}  // namespace manifest_utils
}  // namespace patcher::patch
