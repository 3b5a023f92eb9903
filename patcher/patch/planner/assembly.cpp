// File plan assembly: one file plan per target file that needs any work,
// its needed chunks cut into slices, each chunk's source chosen from the
// source chunk index as the disk will stand when the plan runs.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/planner/huge_reserve.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {

std::uint64_t round_down(std::uint64_t t, std::uint64_t granularity) { return t - t % granularity; }

// The database records file times in 100 ns ticks, so a time is only ever
// known to that precision: both sides are cut to it before the configured
// granularity applies, or a file just written from the manifest (whose
// times are nanoseconds) would never compare unchanged.
constexpr std::uint64_t kRecordedTimeTickNs = 100;

bool is_unchanged(const Generation& gen, const File& file, const ExistingFileEntry& installed) {
  if (file.size != static_cast<std::uint64_t>(installed.size)) return false;
  const std::uint32_t permissions = (file.executable != 0 ? 1u : 0u) | (file.read_only != 0 ? 2u : 0u);
  if (installed.permissions != permissions) return false;
  const std::uint64_t granularity = gen.config.timestamp_granularity_ns == 0 ? 1 : gen.config.timestamp_granularity_ns;
  const auto at_record_precision = [&](std::uint64_t ns) {
    return round_down(round_down(ns, kRecordedTimeTickNs), granularity);
  };
  if (at_record_precision(file.timestamp) != at_record_precision(static_cast<std::uint64_t>(installed.timestamp_ns))) {
    return false;
  }
  return installed.symlink == file.symlink_target.value_or("");
}

struct SliceCut {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::span<const NeededChunk> chunks;  // consecutive needed chunks of the file
};

PatcherResult<void> close_slice(Generation& gen, PatchPlan& plan, FilePlan& file_plan, const ExistingFileEntry* installed,
                                SliceCut& cut) {
  const auto entry_start = static_cast<std::uint32_t>(plan.chunk_entries.size());
  for (const NeededChunk& chunk : cut.chunks) select_chunk_source(gen, plan, chunk.chunk_id, chunk.size, chunk.compressed_size);
  const SlicePlan slice{cut.start, cut.end - cut.start, entry_start, static_cast<std::uint32_t>(cut.chunks.size())};
  if (auto recorded = record_slice_written(gen, plan, installed, file_plan.path_id, slice); !recorded) return recorded;
  plan.slice_plans.push_back(slice);
  plan.write_bytes += slice.length;
  plan.write_chunk_count += slice.chunk_entry_count;
  file_plan.slice_count += 1;
  cut.chunks = {};
  return {};
}

PatcherResult<void> generate_file_plan(Generation& gen, PatchPlan& plan, const TargetFile& target,
                                       const ExistingFileEntry* installed, const std::vector<NeededChunk>& needed) {
  // Entered only when it can be seen: this runs once per target file.
  std::optional<log::Span> span;
  if (log::detail::may_pass(log::Level::Trace)) {
    span.emplace(log::Level::Trace, "patcher::patch::planner", "PatchPlanner::GenerateFilePlan",
                 std::vector<log::Field>{log::field("category", "cpu")});
  }
  const std::vector<File>* files = gen.reader->files();
  if (files == nullptr) return std::unexpected(PatcherError::invalid_state("Manifest missing file table"));
  if (target.manifest_file_index >= files->size()) {
    return std::unexpected(
        PatcherError::invalid_state(fmt::format("Manifest file index out of bounds: {}", target.manifest_file_index)));
  }
  const File& file = (*files)[target.manifest_file_index];
  if (needed.empty() && installed != nullptr && is_unchanged(gen, file, *installed)) return {};
  plan.file_plans.push_back(FilePlan{target.path_id, target.manifest_file_index, 0, 0, 0, 0, 0, 0});
  if (!needed.empty()) {
    FilePlan& file_plan = plan.file_plans.back();
    file_plan.slice_start = static_cast<std::uint32_t>(plan.slice_plans.size());
    const std::uint64_t limit = gen.config.max_slice_size;
    SliceCut cut{needed.front().offset, needed.front().offset, {}};
    for (std::size_t k = 0; k < needed.size(); ++k) {
      const NeededChunk& chunk = needed[k];
      if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
      const std::uint64_t size = chunk.size;
      if (limit != 0 && size > limit) {
        return std::unexpected(PatcherError::invalid_state(fmt::format(
            "{}-byte chunk {} is larger than the slice size of {} bytes", size, format_id(chunk.chunk_id), limit)));
      }
      const bool gap = chunk.offset > cut.end;
      const bool full = limit != 0 && (cut.end - cut.start) + size > limit;
      if (!cut.chunks.empty() && (gap || full)) {
        if (auto closed = close_slice(gen, plan, file_plan, installed, cut); !closed) return closed;
        cut.start = cut.end = chunk.offset;
      }
      if (cut.chunks.empty()) cut.chunks = std::span(needed).subspan(k, 0);
      cut.chunks = std::span(cut.chunks.data(), cut.chunks.size() + 1);
      cut.end += size;
    }
    if (auto closed = close_slice(gen, plan, file_plan, installed, cut); !closed) return closed;
    plan.slice_count += file_plan.slice_count;
  }
  plan.file_plan_count += 1;
  return forget_truncated_tail(gen, installed, file.size);
}

std::string path_for_message(const Generation& gen, const TargetFile& target) {
  const std::vector<File>* files = gen.reader->files();
  if (files == nullptr || target.manifest_file_index >= files->size()) return {};
  ManifestPaths paths(*gen.reader);
  const File& file = (*files)[target.manifest_file_index];
  std::string out;
  if (!paths.file_path(file.directory_id, file.name, out)) return {};
  return out;
}

// Starts the memory reads that planning one target makes, in four steps
// taken while earlier targets are planned, each reading only what the step
// before brought in: farthest, the installed entry and the needed chunks'
// list; far, the installed chunk list and the source index slots of the
// needed chunks; near, the index entries those slots name; last, the slots
// of the installed chunks that the needed ones overwrite.
// Only reads ahead: what is planned does not depend on it.
struct Lookahead {
  static constexpr std::size_t kFarthest = 16;
  static constexpr std::size_t kFar = 8;
  static constexpr std::size_t kNear = 4;
  static constexpr std::size_t kLast = 2;

  Generation& gen;

  static void lines(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
    if (bytes != 0) __builtin_prefetch(p + bytes - 1);
  }
  const ExistingFileEntry* installed(const TargetChunkResult& r) const {
    return r.existing_found && r.existing_index < gen.existing_files.size() ? &gen.existing_files[r.existing_index] : nullptr;
  }
  void farthest(const TargetChunkResult& r) const {
    if (const ExistingFileEntry* e = installed(r); e != nullptr) __builtin_prefetch(e);
    lines(r.needed_chunks.data(), r.needed_chunks.size() * sizeof(NeededChunk));
  }
  void far(const TargetChunkResult& r) const {
    if (const ExistingFileEntry* e = installed(r); e != nullptr) {
      lines(e->file_chunk_pairs.data(), e->file_chunk_pairs.size() * sizeof(ExistingFileChunkPair));
    }
    for (const NeededChunk& c : r.needed_chunks) gen.source_index.prefetch_present(c.chunk_id);
  }
  void near(const TargetChunkResult& r) const {
    for (const NeededChunk& c : r.needed_chunks) {
      if (const SourceChunkEntry* entry = gen.source_index.find(c.chunk_id); entry != nullptr) __builtin_prefetch(entry);
    }
  }
  void last(const TargetChunkResult& r) const {
    const ExistingFileEntry* e = installed(r);
    if (e == nullptr) return;
    const auto& pairs = e->file_chunk_pairs;
    for (const NeededChunk& c : r.needed_chunks) {
      auto it = std::lower_bound(pairs.begin(), pairs.end(), c.offset,
                                 [](const ExistingFileChunkPair& p, std::uint64_t v) { return p.offset < v; });
      if (it != pairs.end()) gen.source_index.prefetch(it->chunk_id);
    }
  }
  void before(std::size_t t) const {
    const auto& results = gen.target_chunks;
    if (t + kFarthest < results.size()) farthest(results[t + kFarthest]);
    if (t + kFar < results.size()) far(results[t + kFar]);
    if (t + kNear < results.size()) near(results[t + kNear]);
    if (t + kLast < results.size()) last(results[t + kLast]);
  }
};

}  // namespace

PatcherResult<void> assemble_file_plans(Generation& gen, PatchPlan& plan) {
  log::Span span(log::Level::Info, "patcher::patch::planner::assembly", "PatchPlanner::AssembleFilePlans",
                 {log::field("category", "cpu")});
  reserve_huge(plan.target_file_indices, gen.target_files.size());
  reserve_huge(plan.file_plans, gen.target_files.size());
  // Each needed chunk makes one entry, at most one slice, and at most one
  // local source or download.
  std::size_t needed_count = 0;
  for (const TargetChunkResult& result : gen.target_chunks) needed_count += result.needed_chunks.size();
  reserve_huge(plan.chunk_entries, plan.chunk_entries.size() + needed_count);
  reserve_huge(plan.slice_plans, plan.slice_plans.size() + needed_count);
  reserve_huge(plan.internal_chunk_sources, plan.internal_chunk_sources.size() + needed_count);
  reserve_huge(plan.download_chunk_ids, plan.download_chunk_ids.size() + needed_count);
  std::vector<TargetFile> targets = std::move(gen.target_files);
  PatcherResult<void> outcome;
  static const std::vector<NeededChunk> kNothingNeeded;
  const Lookahead lookahead{gen};
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const TargetFile& target = targets[t];
    lookahead.before(t);
    if (gen.cancelled()) {
      outcome = std::unexpected(PatcherError::cancelled());
      break;
    }
    plan.target_file_indices.push_back(target.manifest_file_index);
    std::optional<TargetChunkResult> result;
    if (t < gen.target_chunks.size() && gen.target_chunks[t].path_id == target.path_id) {
      result = std::move(gen.target_chunks[t]);
    }
    const ExistingFileEntry* installed = nullptr;
    if (result) {
      if (result->existing_found && result->existing_index < gen.existing_files.size()) {
        installed = &gen.existing_files[result->existing_index];
      }
    } else {
      installed = gen.find_existing(target.path_id);
    }
    auto made = generate_file_plan(gen, plan, target, installed, result ? result->needed_chunks : kNothingNeeded);
    if (!made) {
      outcome = std::unexpected(PatcherError::with_context(
          fmt::format("Error generating plan for file {}", path_for_message(gen, target)), std::move(made.error())));
      break;
    }
  }
  gen.target_files = std::move(targets);
  std::sort(plan.target_file_indices.begin(), plan.target_file_indices.end());
  gen.target_chunks.clear();
  gen.target_chunks.shrink_to_fit();
  return outcome;
}

}  // namespace patcher::patch::planner
