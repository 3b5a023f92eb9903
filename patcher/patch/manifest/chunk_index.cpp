#include "patcher/patch/manifest/chunk_index.hpp"
#include "runtime/saturating.hpp"

#include <algorithm>
#include <bit>
#include <limits>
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
  advise_huge_pages(slots_.data(), capacity * sizeof(std::uint64_t));
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  // The slot of an entry kAhead places on is asked for before it is written:
  // the slots are reached at random, and a large table is far from the cache.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) __builtin_prefetch(&slots_[slot_of(entries_[i + kAhead].chunk_id) & mask_], 1);
    const std::int64_t id = entries_[i].chunk_id;
    // A repeated id keeps its first entry, the one the sorted search finds.
    if (i > 0 && entries_[i - 1].chunk_id == id) continue;
    const std::uint64_t h = slot_of(id);
    const std::uint64_t tag = h >> 32;
    std::uint64_t at = h & mask_;
    for (;;) {
      std::uint64_t& slot = slots_[at];
      if (slot == 0) {
        slot = (std::uint64_t{i + 1} << 32) | tag;
        break;
      }
      if ((slot & 0xFFFFFFFFu) == tag && entries_[(slot >> 32) - 1].chunk_id == id) break;  // unsorted input
      at = (at + 1) & mask_;
    }
  }
}

std::uint64_t ManifestChunkIndex::slot_of(std::int64_t chunk_id) const {
  return mix((static_cast<std::uint64_t>(chunk_id) ^ key_) + 0x9E3779B97F4A7C15ull);
}

const ManifestChunkIndexEntry* ManifestChunkIndex::find(std::int64_t chunk_id) const {
  if (!slots_.empty()) {
    const std::uint64_t h = slot_of(chunk_id);
    const std::uint64_t tag = h >> 32;
    for (std::uint64_t at = h & mask_;; at = (at + 1) & mask_) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) return nullptr;
      if ((slot & 0xFFFFFFFFu) != tag) continue;
      const ManifestChunkIndexEntry& entry = entries_[(slot >> 32) - 1];
      if (entry.chunk_id == chunk_id) return &entry;
    }
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), chunk_id,
                             [](const ManifestChunkIndexEntry& e, std::int64_t id) { return unsigned_less(e.chunk_id, id); });
  if (it == entries_.end() || it->chunk_id != chunk_id) return nullptr;
  return &*it;
}

void ManifestChunkIndex::find_many(std::span<const std::int64_t> ids,
                                   std::span<const ManifestChunkIndexEntry*> out) const {
  const std::size_t n = std::min(ids.size(), out.size());
  if (slots_.empty()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = find(ids[i]);
    return;
  }
  // Two stages ahead of the lookup: a slot is asked for kSlotAhead ids
  // before it is read, and the entry that the slot run names (the first slot
  // with the id's tag) kEntryAhead ids before, so that both reads of a
  // lookup usually find their line loaded.
  constexpr std::size_t kSlotAhead = 24;
  constexpr std::size_t kEntryAhead = 12;
  for (std::size_t i = 0; i < n + kSlotAhead; ++i) {
    if (i < n) __builtin_prefetch(&slots_[slot_of(ids[i]) & mask_]);
    if (i >= kSlotAhead - kEntryAhead && i - (kSlotAhead - kEntryAhead) < n) {
      const std::uint64_t h = slot_of(ids[i - (kSlotAhead - kEntryAhead)]);
      const std::uint64_t tag = h >> 32;
      for (std::uint64_t at = h & mask_;; at = (at + 1) & mask_) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) break;
        if ((slot & 0xFFFFFFFFu) != tag) continue;
        // An entry may straddle two lines: ask for both ends.
        const auto* entry = reinterpret_cast<const char*>(&entries_[(slot >> 32) - 1]);
        __builtin_prefetch(entry);
        __builtin_prefetch(entry + sizeof(ManifestChunkIndexEntry) - 1);
        break;
      }
    }
    if (i >= kSlotAhead) {
      const std::size_t j = i - kSlotAhead;
      out[j] = find(ids[j]);
    }
  }
}

namespace manifest_utils {

std::shared_ptr<const ManifestChunkIndex> build_chunk_index(const PatchManifestReader& reader) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::manifest_utils", "build_chunk_index");
  const Manifest& manifest = reader.manifest();
  std::uint64_t count = 0;
  for (const auto& bundle : manifest.bundles) count = saturating_add(count, bundle.chunks.size());
  std::vector<ManifestChunkIndexEntry> entries;
  entries.reserve(count);
  advise_huge_pages(entries.data(), count * sizeof(ManifestChunkIndexEntry));
  for (const auto& bundle : manifest.bundles) {
    std::uint64_t offset = 0;
    for (const auto& chunk : bundle.chunks) {
      entries.push_back({chunk.id, bundle.id, offset, chunk.compressed_size, chunk.uncompressed_size,
                         bundle.endpoint_group_id});
      offset = saturating_add(offset, static_cast<std::uint32_t>(chunk.compressed_size));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const ManifestChunkIndexEntry& a, const ManifestChunkIndexEntry& b) {
    return unsigned_less(a.chunk_id, b.chunk_id);
  });
  return std::make_shared<const ManifestChunkIndex>(std::move(entries));
}

}  // namespace manifest_utils
}  // namespace patcher::patch
