// The source chunk index of a generation: built from the target-chunk
// results and the source rows, consulted for every chunk entry, and kept
// current as slices are planned so that each later file plan sees the disk
// as it will be when it runs.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {
constexpr std::size_t kRowBatch = 256;
}

PatcherResult<void> index_source_chunks(Generation& gen, PatchPlan& plan) {
  IdSet deleted_file_paths = gen.keys.set();
  for (const RemovePlan& remove : plan.remove_plans) {
    if (!plan.is_directory_removal(remove)) deleted_file_paths.insert(remove.target);
  }
  log::Span span(log::Level::Info, "patcher::patch::planner::source_chunk_index", "PatchPlanner::IndexSourceChunks",
                 {log::field("source_rows", gen.source_rows.size())});
  if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
  gen.source_index.clear();
  std::size_t needed_count = 0;
  for (const TargetChunkResult& result : gen.target_chunks) needed_count += result.needed_chunks.size();
  gen.source_index.reserve(needed_count);
  {
    // The ids side by side first, so that each insert's slot can be asked
    // for kAhead inserts early: the slots of a large index are far from the
    // cache and reached at random.
    std::vector<std::uint64_t> ids;
    ids.reserve(needed_count);
    constexpr std::size_t kAhead = 16;
    const auto& results = gen.target_chunks;
    for (std::size_t t = 0; t < results.size(); ++t) {
      if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
      if (t + 4 < results.size()) __builtin_prefetch(results[t + 4].needed_chunks.data());
      for (const NeededChunk& needed : results[t].needed_chunks) ids.push_back(needed.chunk_id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % kRowBatch == 0 && gen.cancelled()) return std::unexpected(PatcherError::cancelled());
      if (i + kAhead < ids.size()) gen.source_index.prefetch_present(ids[i + kAhead]);
      gen.source_index.insert(ids[i]);
    }
  }
  span.record(log::field("selected_chunks", gen.source_index.size()));
  std::vector<database::SourceChunkRow> rows = std::move(gen.source_rows);
  gen.source_rows = {};
  if (gen.source_index.empty()) return {};
  // The rows come grouped by path id: the file lookups run once per group.
  std::optional<std::uint64_t> current_path;
  bool current_existing = false;
  bool current_deleted = false;
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < std::min(kAhead, rows.size()); ++i) gen.source_index.prefetch(to_unsigned(rows[i].id));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kRowBatch == 0 && gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    if (i + kAhead < rows.size()) gen.source_index.prefetch(to_unsigned(rows[i + kAhead].id));
    const database::SourceChunkRow& row = rows[i];
    SourceChunkEntry* entry = gen.source_index.find(to_unsigned(row.id));
    if (entry == nullptr) continue;
    const std::uint64_t path = to_unsigned(row.path_id);
    if (current_path != path) {
      current_path = path;
      current_existing = gen.existing_index(path).has_value();
      current_deleted = !current_existing && deleted_file_paths.contains(path);
    }
    if (current_existing) {
      entry->seen_locally = true;
      SourceChunkIndex::add_occurrence(*entry, ChunkPlace{path, to_unsigned(row.offset)});
    } else if (current_deleted) {
      entry->seen_locally = true;  // reaches later files only through the cache
    }
  }
  return {};
}

PatcherResult<void> select_chunk_source(Generation& gen, PatchPlan& plan, std::uint64_t chunk_id,
                                        const ManifestChunkIndexEntry* meta) {
  if (meta == nullptr && gen.chunk_index) meta = gen.chunk_index->find(to_signed(chunk_id));
  if (meta == nullptr) {
    return std::unexpected(PatcherError::invalid_state(fmt::format("Missing manifest chunk {}", to_signed(chunk_id))));
  }
  select_chunk_source(gen, plan, chunk_id, static_cast<std::uint32_t>(meta->uncompressed_size),
                      static_cast<std::uint32_t>(meta->compressed_size));
  return {};
}

void select_chunk_source(Generation& gen, PatchPlan& plan, std::uint64_t chunk_id, std::uint32_t size,
                         std::uint32_t compressed) {
  plan.chunk_entries.push_back(PlanChunkEntry{chunk_id, kSourceDownload, size});
  PlanChunkEntry& entry = plan.chunk_entries.back();
  if (auto cached = gen.cache_ref_counts.find(chunk_id); cached != gen.cache_ref_counts.end()) {
    bump(cached->second);
    entry.source = kSourceCache;
    plan.cache_read_bytes += size;
    plan.cache_read_count += 1;
    return;
  }
  SourceChunkEntry* local = gen.source_index.find(chunk_id);
  if (local != nullptr && local->occurrences.first) {
    entry.source = static_cast<std::uint32_t>(plan.internal_chunk_sources.size());
    plan.internal_chunk_sources.push_back(InternalChunkSource{local->occurrences.first->path_id, local->occurrences.first->offset});
    plan.internal_read_bytes += size;
    plan.internal_read_count += 1;
    return;
  }
  if (local != nullptr && local->seen_locally) {
    // Its owner reads it once from the local file into the cache.
    gen.cache_ref_counts.emplace(chunk_id, 1);
    entry.source = kSourceCache;
    plan.internal_read_bytes += size;
    plan.internal_read_count += 1;
    plan.cache_fill_bytes += size;
    plan.cache_fill_count += 1;
    plan.cache_read_bytes += size;
    plan.cache_read_count += 1;
    return;
  }
  // Every chunk of a file plan has its entry; the set is for any other caller.
  const bool first_download = local != nullptr ? !std::exchange(local->download_planned, true)
                                               : gen.planned_downloads.insert(chunk_id).second;
  if (first_download) {
    plan.download_chunk_ids.push_back(chunk_id);
    plan.download_compressed_bytes += compressed;
    plan.download_uncompressed_bytes += size;
    plan.download_chunk_count += 1;
    return;
  }
  gen.cache_ref_counts.emplace(chunk_id, 1);
  entry.source = kSourceCache;
  plan.cache_fill_bytes += size;
  plan.cache_fill_count += 1;
  plan.cache_read_bytes += size;
  plan.cache_read_count += 1;
}

PatcherResult<void> record_slice_written(Generation& gen, PatchPlan& plan, const ExistingFileEntry* installed,
                                         std::uint64_t target_path_id, const SlicePlan& slice) {
  const std::uint64_t end = slice.offset + slice.length;
  if (installed != nullptr) {
    const auto& pairs = installed->file_chunk_pairs;
    auto it = std::lower_bound(pairs.begin(), pairs.end(), slice.offset,
                               [](const ExistingFileChunkPair& p, std::uint64_t v) { return p.offset < v; });
    for (; it != pairs.end() && it->offset < end; ++it) {
      if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
      gen.source_index.remove_occurrence(it->chunk_id, ChunkPlace{target_path_id, it->offset});
    }
  }
  std::uint64_t offset = slice.offset;
  for (std::uint32_t k = 0; k < slice.chunk_entry_count; ++k) {
    if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    const PlanChunkEntry& entry = plan.chunk_entries[slice.chunk_entry_start + k];
    // Only chunks that lie on this disk gain the new place: a downloaded
    // chunk reaches its later readers through the cache, from its owner.
    SourceChunkEntry* local = gen.source_index.find(entry.chunk_id);
    if (local != nullptr && local->seen_locally) SourceChunkIndex::add_occurrence(*local, ChunkPlace{target_path_id, offset});
    offset = offset > UINT64_MAX - entry.size ? UINT64_MAX : offset + entry.size;
  }
  return {};
}

PatcherResult<void> forget_truncated_tail(Generation& gen, const ExistingFileEntry* installed, std::uint64_t new_size) {
  if (installed == nullptr || installed->size < 0 || new_size >= static_cast<std::uint64_t>(installed->size)) return {};
  const auto& pairs = installed->file_chunk_pairs;
  auto it = std::lower_bound(pairs.begin(), pairs.end(), new_size,
                             [](const ExistingFileChunkPair& p, std::uint64_t v) { return p.offset < v; });
  for (; it != pairs.end(); ++it) {
    if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    gen.source_index.remove_occurrence(it->chunk_id, ChunkPlace{installed->file_id, it->offset});
  }
  return {};
}

}  // namespace patcher::patch::planner
