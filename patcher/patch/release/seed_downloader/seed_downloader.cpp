/*
 * Splits chunk ids into those held in the seed map and those to download, and totals each side. An
 * id found in the map is not looked up in the manifest; the others take their sizes from the
 * reader's chunk index.
 */
#include "patcher/patch/release/seed_downloader/seed_downloader.hpp"

#include <limits>

#include "runtime/log.hpp"

namespace patcher::patch {
namespace {

void add(std::uint64_t& total, std::uint64_t v) {
  // Saturating add: max - total cannot wrap, whereas total + v could. With total = max - 1 and v =
  // 5 the result is max.
  total = v > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + v;
}

}  // namespace

PatcherResult<void> seed_downloader::scan_seed_source(std::string_view) {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "scan_seed_source");
  return {};
}

PatchSeedDownloader::PatchSeedDownloader(runtime::CancellationToken token) : token_(std::move(token)) {
  runtime::log::Span span(runtime::log::Level::Info, seed_downloader::kTarget, "new");
}

void PatchSeedDownloader::AccumulateChunkStats(const PatchManifestReader& reader,
                                               std::span<const std::int64_t> chunk_ids, SeedChunkStats& stats) const {
  runtime::log::Span span(runtime::log::Level::Info, seed_downloader::kTarget,
                          "PatchSeedDownloader::AccumulateChunkStats");
  stats.download_compressed_bytes = 0;
  stats.download_uncompressed_bytes = 0;
  stats.download_chunks = 0;
  // Kept in a local for the whole loop, because the entry pointers below come from it.
  const auto index = reader.chunk_index();
  // Held across the loop, so one call sees one state of the seed map.
  std::lock_guard lock(mutex_);
  for (std::int64_t id : chunk_ids) {
    if (!seed_chunks_.empty()) {
      if (auto it = seed_chunks_.find(id); it != seed_chunks_.end()) {
        add(stats.seed_bytes, it->second);
        add(stats.seed_chunks, 1);
        continue;
      }
    }
    const ManifestChunkIndexEntry* entry = index->find(id);
    if (entry == nullptr) continue;
    add(stats.download_compressed_bytes, static_cast<std::uint32_t>(entry->compressed_size));
    add(stats.download_uncompressed_bytes, static_cast<std::uint32_t>(entry->uncompressed_size));
    add(stats.download_chunks, 1);
  }
}

}  // namespace patcher::patch
