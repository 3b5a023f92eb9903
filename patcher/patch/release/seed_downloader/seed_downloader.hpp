#pragma once
// PatchSeedDownloader: what scanned seed sources can provide, chunk by chunk,
// and the split of a plan's chunks into seeded and downloaded byte totals.
// Scanning finds nothing on this platform, so every known chunk counts as a
// download; the totals are still what progress reporting starts from.

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch {

// The caller's statistics record, as far as the seed split writes it.
struct SeedChunkStats {
  std::uint64_t download_compressed_bytes = 0;
  std::uint64_t download_uncompressed_bytes = 0;
  std::uint64_t download_chunks = 0;
  std::uint64_t seed_bytes = 0;
  std::uint64_t seed_chunks = 0;
};

namespace seed_downloader {
inline constexpr const char* kTarget = "patcher::patch::seed_downloader";
// Always succeeds and records nothing.
PatcherResult<void> scan_seed_source(std::string_view source);
}  // namespace seed_downloader

class PatchSeedDownloader {
 public:
  explicit PatchSeedDownloader(runtime::CancellationToken token);

  // Download totals are recomputed from zero; seed totals are added to.
  // Unknown chunk ids are skipped, duplicates count each time, sums saturate.
  void AccumulateChunkStats(const PatchManifestReader& reader, std::span<const std::int64_t> chunk_ids,
                            SeedChunkStats& stats) const;

 private:
  runtime::CancellationToken token_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::uint32_t> seed_chunks_;
};

}  // namespace patcher::patch
