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
                                                                 std::span<const ManifestChunkIndex::Found> sizes,
                                                                 std::span<const TargetFile> targets,
                                                                 std::span<const ExistingFileEntry> existing,
                                                                 const IdIndex* existing_lookup,
                                                                 const runtime::CancellationToken& token) {
  log::Span span(log::Level::Info, "patcher::patch::planner::target_chunks", "PatchPlanner::FindTargetChunks",
                 {log::field("category", "cpu")});
  const std::vector<File>* files = reader.files();
  std::vector<TargetChunkResult> results;
  results.reserve(targets.size());

  // The chunk index's answers for the targets' chunk ids come in `sizes`,
  // in target order (a target with a bad file index has none; the main pass
  // reports its error when it reaches it). A needed chunk's compressed size
  // is read from its entry after the walk (its place in the entries held
  // meanwhile in that field).
  if (files != nullptr) {
    std::size_t total = 0;
    for (const TargetFile& target : targets) {
      if (target.manifest_file_index < files->size()) total += (*files)[target.manifest_file_index].chunk_ids.size();
    }
    if (total != sizes.size()) {
      return std::unexpected(PatcherError::invalid_state(
          fmt::format("Chunk lookups do not match the targets: {} for {} chunks", sizes.size(), total)));
    }
  }

  // The installed file of every target, the lookups' reads started kAhead
  // targets early and each found entry read in; kNone: not installed.
  constexpr std::size_t kNone = SIZE_MAX;
  constexpr std::size_t kAhead = 32;
  std::vector<std::size_t> installed(targets.size(), kNone);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (existing_lookup != nullptr) {
      if (t + kAhead < targets.size()) existing_lookup->prefetch(targets[t + kAhead].path_id);
      // The lookup was built from `existing` itself: no second check.
      const auto at = existing_lookup->find(targets[t].path_id);
      if (at && *at < existing.size()) {
        installed[t] = *at;
        __builtin_prefetch(&existing[*at].file_chunk_pairs);
      }
      continue;
    }
    auto it = std::lower_bound(existing.begin(), existing.end(), targets[t].path_id,
                               [](const ExistingFileEntry& e, std::uint64_t v) { return e.file_id < v; });
    if (it != existing.end() && it->file_id == targets[t].path_id) installed[t] = static_cast<std::size_t>(it - existing.begin());
  }

  // The main pass reads each installed chunk list kPairsAhead targets
  // early, all of its lines (the entries naming the lists are in the cache).
  constexpr std::size_t kPairsAhead = 8;
  auto read_pairs_ahead = [&](std::size_t t) {
    if (t >= targets.size() || installed[t] == kNone) return;
    const auto& pairs = existing[installed[t]].file_chunk_pairs;
    const auto* bytes = reinterpret_cast<const char*>(pairs.data());
    const std::size_t length = pairs.size() * sizeof(ExistingFileChunkPair);
    for (std::size_t at = 0; at < length; at += 64) __builtin_prefetch(bytes + at);
    if (length != 0) __builtin_prefetch(bytes + length - 1);
  };
  for (std::size_t t = 0; t < kPairsAhead; ++t) read_pairs_ahead(t);
  std::size_t next_size = 0;
  std::vector<NeededChunk> needed_here;  // of the current target
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const TargetFile& target = targets[t];
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    read_pairs_ahead(t + kPairsAhead);
    const bool found = installed[t] != kNone;
    TargetChunkResult result{target.path_id, found, found ? installed[t] : 0, {}};
    if (files != nullptr) {
      if (target.manifest_file_index >= files->size()) {
        return std::unexpected(
            PatcherError::invalid_state(fmt::format("Manifest file index out of bounds: {}", target.manifest_file_index)));
      }
      const File& file = (*files)[target.manifest_file_index];
      // Both lists ascend by offset: one walk over the installed pairs.
      const ExistingFileChunkPair* pair = found ? existing[installed[t]].file_chunk_pairs.data() : nullptr;
      const ExistingFileChunkPair* pairs_end = found ? pair + existing[installed[t]].file_chunk_pairs.size() : nullptr;
      std::uint64_t offset = 0;
      needed_here.clear();
      for (std::size_t k = 0; k < file.chunk_ids.size(); ++k) {
        const std::int64_t signed_id = file.chunk_ids[k];
        if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
        const std::uint64_t chunk_id = to_unsigned(signed_id);
        const ManifestChunkIndex::Found chunk = sizes[next_size++];
        const auto size = static_cast<std::uint32_t>(chunk.uncompressed_size);
        bool in_place = false;
        while (pair != pairs_end && pair->offset < offset) ++pair;
        for (const ExistingFileChunkPair* at = pair; at != pairs_end && at->offset == offset; ++at) {
          if (at->chunk_id == chunk_id) {
            in_place = true;
            break;
          }
        }
        if (!in_place) needed_here.push_back(NeededChunk{chunk_id, offset, size, chunk.entry});
        if (chunk.entry == 0) {
          return std::unexpected(PatcherError::invalid_state(fmt::format("Missing manifest chunk {}", signed_id)));
        }
        offset += size;
      }
      // Most chunks are in place: each list is given exactly its length.
      result.needed_chunks.assign(needed_here.begin(), needed_here.end());
    }
    results.push_back(std::move(result));
  }
  std::vector<NeededChunk*> needed;
  for (TargetChunkResult& result : results) {
    for (NeededChunk& chunk : result.needed_chunks) needed.push_back(&chunk);
  }
  const auto& entries = index.entries();
  constexpr std::size_t kEntryAhead = 32;
  for (std::size_t i = 0; i < needed.size(); ++i) {
    if (i + kEntryAhead < needed.size()) {
      __builtin_prefetch(&entries[needed[i + kEntryAhead]->compressed_size - 1].compressed_size);
    }
    NeededChunk& chunk = *needed[i];
    chunk.compressed_size = static_cast<std::uint32_t>(entries[chunk.compressed_size - 1].compressed_size);
  }
  return results;
}

}  // namespace patcher::patch::planner
