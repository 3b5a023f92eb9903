#include "patcher/patch/manifest/chunk_index.hpp"
#include "runtime/saturating.hpp"

#include <algorithm>
#include <limits>

#include "patcher/patch/manifest/reader.hpp"
#include "runtime/log.hpp"

namespace patcher::patch {

namespace {

bool unsigned_less(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b);
}

using runtime::saturating_add;

}  // namespace

const ManifestChunkIndexEntry* ManifestChunkIndex::find(std::int64_t chunk_id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), chunk_id,
                             [](const ManifestChunkIndexEntry& e, std::int64_t id) { return unsigned_less(e.chunk_id, id); });
  if (it == entries_.end() || it->chunk_id != chunk_id) return nullptr;
  return &*it;
}

namespace manifest_utils {

std::shared_ptr<const ManifestChunkIndex> build_chunk_index(const PatchManifestReader& reader) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::manifest_utils", "build_chunk_index");
  const Manifest& manifest = reader.manifest();
  std::uint64_t count = 0;
  for (const auto& bundle : manifest.bundles) count = saturating_add(count, bundle.chunks.size());
  std::vector<ManifestChunkIndexEntry> entries;
  entries.reserve(count);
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
