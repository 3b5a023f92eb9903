/*
 * Turns the pending chunks of one bundle into a download batch by merging neighbours into shared
 * byte ranges, and can rebuild a pending entry from a batch chunk. The builder peeks at the next
 * chunk, tests it against the limits and pops it only once it is accepted, so a refused chunk is
 * still there for a later batch. Chunks store offsets relative to their range, which entry_of
 * turns back into bundle offsets.
 */
#include "patcher/patch/download/chunk_download_queue/batch.hpp"

#include <cstdio>
#include <cstdlib>

#include "patcher/patch/endpoint_groups/saturating.hpp"

namespace patcher::patch::executor::chunk_download_queue {
using endpoint_groups::saturating_add;
using endpoint_groups::saturating_mul;
using endpoint_groups::saturating_sub;
namespace {
[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

ManifestChunkEntry DownloadBatch::entry_of(const BatchChunk& chunk) const {
  if (chunk.range_index >= ranges.size()) broken_invariant("batch chunk names a range outside its batch");
  return ManifestChunkEntry{chunk.chunk_id,        bundle_id,
                            saturating_add(ranges[chunk.range_index].start, chunk.range_offset),
                            chunk.compressed_size, chunk.uncompressed_size,
                            endpoint_group_id};
}

DownloadBatch build_batch(PendingChunks& pending, const BundleKey& bundle, const BatchLimits& limits) {
  DownloadBatch batch;
  batch.bundle_id = bundle.first;
  batch.endpoint_group_id = bundle.second;
  for (;;) {
    // Also stops a zero-size adjacent chunk, whose cost of 0 would pass the second size test when
    // the batch is exactly full.
    if (limits.max_batch_bytes != 0 && !batch.ranges.empty() && batch.total_compressed_bytes >= limits.max_batch_bytes)
      break;
    const ManifestChunkEntry* next = pending.peek_first(bundle);
    if (next == nullptr) break;
    const std::uint64_t end = saturating_add(next->offset, next->compressed_size);
    bool opens_range = batch.ranges.empty();
    std::uint64_t cost = next->compressed_size;
    if (!opens_range) {
      const auto& last = batch.ranges.back();
      const std::uint64_t last_end = saturating_add(last.start, last.length);
      // Besides ending the batch on overlap, this keeps the unsigned subtraction below from
      // wrapping.
      if (next->offset < last_end) break;
      const std::uint64_t gap = next->offset - last_end;
      // With a gap limit of 128, a range covering 0 to 1000 takes a 500-byte chunk at 1100: cost
      // 600, range length 1600, range offset 1100. A chunk at 1200 opens a new range, and the 200
      // skipped bytes are not charged.
      if (gap <= limits.max_range_gap_bytes) {
        cost = saturating_add(cost, gap);
      } else {
        if (limits.max_batch_ranges != 0 && batch.ranges.size() >= limits.max_batch_ranges) break;
        opens_range = true;
      }
    }
    if (limits.max_batch_bytes != 0 && !batch.ranges.empty() &&
        saturating_add(batch.total_compressed_bytes, cost) > limits.max_batch_bytes)
      break;
    if (opens_range)
      batch.ranges.push_back(BatchRange{next->offset, end - next->offset});
    else
      batch.ranges.back().length = end - batch.ranges.back().start;
    const auto taken = pending.pop_first(bundle);
    if (!taken) broken_invariant("pending chunk missing after peek");
    const auto& range = batch.ranges.back();
    batch.chunks.push_back(BatchChunk{taken->chunk_id, batch.ranges.size() - 1, taken->offset - range.start,
                                      taken->compressed_size, taken->uncompressed_size});
    batch.total_compressed_bytes = saturating_add(batch.total_compressed_bytes, cost);
    batch.total_uncompressed_bytes = saturating_add(batch.total_uncompressed_bytes, taken->uncompressed_size);
  }
  return batch;
}

}  // namespace patcher::patch::executor::chunk_download_queue
