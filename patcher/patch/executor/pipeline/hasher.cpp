/*
 * Checks chunks by recomputing their ids from the buffer, and works out how a batch is shared
 * among workers. hash_chunks goes through its items in order and stops at the first failure; it
 * only reads the buffer, so several lists can be checked over it at once.
 */
#include "patcher/patch/executor/pipeline/hasher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher/patch/executor/errors/digest_versions.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"

namespace patcher::patch::executor {

PatcherResult<void> hash_chunks(std::span<const HashItem> items, std::span<const std::uint8_t> buffer,
                                std::uint8_t chunking_version) {
  // Comes before the loop, so a bad version fails even with no items.
  if (!is_hashable_chunking_version(chunking_version)) {
    return std::unexpected(executor_error(PatchExecutorError::invalid_chunking_version(chunking_version)));
  }
  for (const auto& item : items) {
    // Without this test, offset 2^64-1 with length 2 would wrap to 1 and pass the bounds check
    // below.
    if (item.offset > UINT64_MAX - item.length) {
      return std::unexpected(PatcherError::invalid_state("Chunk buffer offset overflow"));
    }
    if (item.offset + item.length > buffer.size()) {
      return std::unexpected(PatcherError::invalid_state("Chunk buffer range out of bounds"));
    }
    const auto computed =
        patcher_chunker::compute_chunk_id(buffer.subspan(item.offset, item.length), chunking_version);
    if (computed != item.chunk_id) {
      return std::unexpected(PatcherError(PatcherError::PatchUpdater{PatchUpdaterError{updater_error::UpdateFailed{
          VerifyFailureKind::RepairRequired, fmt::format("Invalid chunk ID {:016X} for chunk {:016X}",
                                                         std::uint64_t(computed), std::uint64_t(item.chunk_id))}}}));
    }
  }
  return {};
}

std::size_t hash_worker_count(std::size_t processors, std::size_t items) {
  if (processors == 0) processors = 4;
  // 8 processors and 3 items give 3 workers; no items still give 1.
  return std::max<std::size_t>(1, std::min(processors, items));
}

std::vector<std::vector<HashItem>> deal_hash_items(std::vector<HashItem> items, std::size_t workers) {
  std::vector<std::vector<HashItem>> lists(std::max<std::size_t>(1, workers));
  // Five items over two workers become 0, 2, 4 and 1, 3: counts differ by at most one, byte totals
  // may differ more.
  for (std::size_t i = 0; i < items.size(); ++i) lists[i % lists.size()].push_back(items[i]);
  return lists;
}

}  // namespace patcher::patch::executor
