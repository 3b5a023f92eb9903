#pragma once
// The chunk check of the slice stage: recompute the id of every chunk the
// read stage copied into the slice buffer from an existing file and compare
// it with the id the plan expects.

#include <cstdint>
#include <span>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::executor {

struct HashItem {
  std::int64_t chunk_id = 0;  // the id the plan expects
  std::uint64_t offset = 0;   // in the slice buffer
  std::uint64_t length = 0;
  bool operator==(const HashItem&) const = default;
};

// Errors: InvalidState "Chunk buffer offset overflow" / "Chunk buffer range
// out of bounds"; InvalidData "Invalid chunking version {}" for a version
// without a digest (never a made-up id); a mismatch is the updater's
// UpdateFailed (RepairRequired) "Invalid chunk ID {computed:016X} for chunk
// {expected:016X}".
PatcherResult<void> hash_chunks(std::span<const HashItem> items, std::span<const std::uint8_t> buffer,
                                std::uint8_t chunking_version);

// Workers for a batch: the processor count (4 when unknown), at most one per
// item, at least one.
std::size_t hash_worker_count(std::size_t processors, std::size_t items);
// Item i goes to list i modulo `workers`.
std::vector<std::vector<HashItem>> deal_hash_items(std::vector<HashItem> items, std::size_t workers);

}  // namespace patcher::patch::executor
