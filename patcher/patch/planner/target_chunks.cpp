// Target chunks: for each target file, the chunks that are not already in
// place (same chunk id at the same offset of the installed file with the
// same path id). One call is the body of one worker on the blocking pool.

#include <fmt/format.h>

#include <algorithm>

#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

std::size_t next_batch_end(std::size_t start, std::size_t target_count,
                           const std::function<std::uint64_t(std::size_t)>& chunk_count) {
  std::uint64_t total = 0;
  std::size_t end = start;
  while (end < target_count) {
    const std::uint64_t count = chunk_count(end);
    const std::uint64_t next = total > UINT64_MAX - count ? UINT64_MAX : total + count;
    if (end > start && next > kBatchChunkBudget) break;
    total = next;
    ++end;
    if (end - start >= kBatchMaxTargets || total >= kBatchChunkBudget) break;
  }
  return end;
}

PatcherResult<std::vector<TargetChunkResult>> find_target_chunks(const PatchManifestReader& reader,
                                                                 const ManifestChunkIndex& index,
                                                                 std::span<const TargetFile> targets,
                                                                 std::span<const ExistingFileEntry> existing,
                                                                 const runtime::CancellationToken& token) {
  log::Span span(log::Level::Info, "patcher::patch::planner::target_chunks", "PatchPlanner::FindTargetChunks",
                 {log::field("category", "cpu")});
  const std::vector<File>* files = reader.files();
  std::vector<TargetChunkResult> results;
  results.reserve(targets.size());
  // The chunk index is asked once for the whole batch, so that its memory
  // reads overlap across files; gathering stops at a bad file index, whose
  // error the second pass reports when it reaches that target.
  std::vector<std::int64_t> ids;
  std::vector<const ManifestChunkIndexEntry*> metas;
  if (files != nullptr) {
    std::size_t total = 0;
    for (const TargetFile& target : targets) {
      if (target.manifest_file_index >= files->size()) break;
      total += (*files)[target.manifest_file_index].chunk_ids.size();
    }
    ids.reserve(total);
    for (const TargetFile& target : targets) {
      if (target.manifest_file_index >= files->size()) break;
      const auto& chunk_ids = (*files)[target.manifest_file_index].chunk_ids;
      ids.insert(ids.end(), chunk_ids.begin(), chunk_ids.end());
    }
    metas.resize(ids.size());
    index.find_many(ids, metas);
  }
  std::size_t next_meta = 0;
  for (const TargetFile& target : targets) {
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    auto it = std::lower_bound(existing.begin(), existing.end(), target.path_id,
                               [](const ExistingFileEntry& e, std::uint64_t v) { return e.file_id < v; });
    const bool found = it != existing.end() && it->file_id == target.path_id;
    TargetChunkResult result{target.path_id, found, found ? static_cast<std::uint64_t>(it - existing.begin()) : 0, {}};
    if (files != nullptr) {
      if (target.manifest_file_index >= files->size()) {
        return std::unexpected(
            PatcherError::invalid_state(fmt::format("Manifest file index out of bounds: {}", target.manifest_file_index)));
      }
      const File& file = (*files)[target.manifest_file_index];
      // Both lists ascend by offset: one walk over the installed pairs.
      const ExistingFileChunkPair* pair = found ? it->file_chunk_pairs.data() : nullptr;
      const ExistingFileChunkPair* pairs_end = found ? pair + it->file_chunk_pairs.size() : nullptr;
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < file.chunk_ids.size(); ++k) {
        const std::int64_t signed_id = file.chunk_ids[k];
        if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
        const std::uint64_t chunk_id = to_unsigned(signed_id);
        const ManifestChunkIndexEntry* entry = metas[next_meta++];
        bool in_place = false;
        while (pair != pairs_end && pair->offset < offset) ++pair;
        for (const ExistingFileChunkPair* at = pair; at != pairs_end && at->offset == offset; ++at) {
          if (at->chunk_id == chunk_id) {
            in_place = true;
            break;
          }
        }
        if (!in_place) {
          if (result.needed_chunks.empty()) result.needed_chunks.reserve(file.chunk_ids.size());
          NeededChunk needed{chunk_id, offset};
          if (entry != nullptr) {
            needed.size = static_cast<std::uint32_t>(entry->uncompressed_size);
            needed.compressed_size = static_cast<std::uint32_t>(entry->compressed_size);
          }
          result.needed_chunks.push_back(needed);
        }
        if (entry == nullptr) {
          return std::unexpected(PatcherError::invalid_state(fmt::format("Missing manifest chunk {}", signed_id)));
        }
        offset += static_cast<std::uint32_t>(entry->uncompressed_size);
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace patcher::patch::planner
