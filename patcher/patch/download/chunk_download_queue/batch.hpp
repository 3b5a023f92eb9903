#pragma once
// A batch: pending chunks of one bundle merged into few byte ranges of the
// bundle file, downloaded with one multi-range request per attempt.

#include <cstdint>
#include <vector>

#include "patcher/patch/download/chunk_download_queue/pending.hpp"

namespace patcher::patch::executor::chunk_download_queue {

struct BatchRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct BatchChunk {
  std::int64_t chunk_id = 0;
  std::uint64_t range_index = 0;
  std::uint64_t range_offset = 0;  // inside its range
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
};

struct DownloadBatch {
  std::vector<BatchRange> ranges;
  std::vector<BatchChunk> chunks;
  std::int64_t bundle_id = 0;
  std::uint64_t total_compressed_bytes = 0;  // chunks plus the gaps merged into ranges
  std::uint64_t total_uncompressed_bytes = 0;
  std::uint16_t endpoint_group_id = 0;

  // The pending entry a chunk of this batch came from (its absolute offset
  // rebuilt). A chunk naming a range outside the batch is a programming error.
  ManifestChunkEntry entry_of(const BatchChunk& chunk) const;
};

struct BatchLimits {
  std::uint64_t max_batch_bytes = 8388608;  // 0: no limit
  std::uint64_t max_batch_ranges = 64;      // 0: no limit
  std::uint64_t max_range_gap_bytes = 128;  // 0: only back-to-back chunks share a range
};

// Takes the bundle's pending chunks in file order while the limits allow;
// the first one always, whatever its size. A chunk that overlaps the range
// before it ends the batch and stays pending.
DownloadBatch build_batch(PendingChunks& pending, const BundleKey& bundle, const BatchLimits& limits);

}  // namespace patcher::patch::executor::chunk_download_queue
