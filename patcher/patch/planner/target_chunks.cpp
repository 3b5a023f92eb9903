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
  std::vector<const ManifestChunkIndexEntry*> metas;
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
      std::uint64_t offset = 0;
      metas.resize(file.chunk_ids.size());
      index.find_many(file.chunk_ids, metas);
      for (std::size_t k = 0; k < file.chunk_ids.size(); ++k) {
        const std::int64_t signed_id = file.chunk_ids[k];
        if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
        const std::uint64_t chunk_id = to_unsigned(signed_id);
        const bool in_place = found && std::binary_search(it->file_chunk_pairs.begin(), it->file_chunk_pairs.end(),
                                                          ExistingFileChunkPair{offset, chunk_id});
        if (!in_place) {
          if (result.needed_chunks.empty()) result.needed_chunks.reserve(file.chunk_ids.size());
          result.needed_chunks.push_back(NeededChunk{chunk_id, offset});
        }
        const ManifestChunkIndexEntry* entry = metas[k];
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
