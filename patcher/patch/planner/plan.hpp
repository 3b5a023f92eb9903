#pragma once
// PatchPlan: the complete result of one planning generation, a flat value.
// All variable-length data lives in the tables below; records refer into
// them by 32-bit start/count ranges or by indices, never by pointers. Apart
// from the shared chunk index it refers to no planner, reader or database,
// so it can move to the executor and be shared read-only by its jobs.
//
// Chunk ids and path ids are unsigned 64-bit values everywhere in the plan
// (the database and the manifest keep them signed; they convert once at
// that boundary) and print as sixteen upper-case hexadecimal digits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patcher/patch/manifest/chunk_index.hpp"

namespace patcher::patch::planner {

// Values of PlanChunkEntry::source besides an index into internal_chunk_sources.
inline constexpr std::uint32_t kSourceDownload = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSourceCache = 0xFFFFFFFEu;
inline constexpr std::uint32_t kMaxInternalSource = 0x7FFFFFFFu;

// target below directories.size(): a directory index; otherwise a file's path id.
struct RemovePlan {
  std::uint64_t target = 0;
  std::uint32_t chunk_ref_start = 0;
  std::uint32_t chunk_ref_count = 0;
  std::uint64_t parent_path_id = 0;  // the removed directory that waits for this one; 0 = none
  bool operator==(const RemovePlan&) const = default;
};

struct PlanDirectory {
  std::string name;
  std::int32_t parent_index = -1;  // -1: directly below the install root
  bool operator==(const PlanDirectory&) const = default;
};

struct FilePlan {
  std::uint64_t path_id = 0;
  std::uint64_t manifest_file_index = 0;
  std::uint32_t chunk_ref_start = 0;
  std::uint32_t chunk_ref_count = 0;
  std::uint32_t dependency_start = 0;  // the file plans that wait for this one
  std::uint32_t dependency_count = 0;
  std::uint32_t slice_start = 0;
  std::uint32_t slice_count = 0;
  bool operator==(const FilePlan&) const = default;
};

struct SlicePlan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t chunk_entry_start = 0;
  std::uint32_t chunk_entry_count = 0;
  bool operator==(const SlicePlan&) const = default;
};

struct PlanChunkEntry {
  std::uint64_t chunk_id = 0;
  std::uint32_t source = kSourceDownload;
  std::uint32_t size = 0;
  bool operator==(const PlanChunkEntry&) const = default;
};

struct InternalChunkSource {
  std::uint64_t path_id = 0;
  std::uint64_t offset = 0;
  bool operator==(const InternalChunkSource&) const = default;
};

struct ChunkRefRecord {
  std::uint64_t chunk_id = 0;
  std::uint32_t ref_count = 0;
  bool operator==(const ChunkRefRecord&) const = default;
};

enum class ChunkSourceKind { Download, Cache, Internal, Invalid };

inline ChunkSourceKind source_kind(std::uint32_t source) {
  if (source == kSourceDownload) return ChunkSourceKind::Download;
  if (source == kSourceCache) return ChunkSourceKind::Cache;
  if (source <= kMaxInternalSource) return ChunkSourceKind::Internal;
  return ChunkSourceKind::Invalid;
}

struct PatchPlan {
  std::vector<std::uint64_t> target_file_indices;
  std::vector<RemovePlan> remove_plans;
  std::vector<FilePlan> file_plans;
  std::vector<PlanChunkEntry> chunk_entries;
  std::vector<InternalChunkSource> internal_chunk_sources;
  std::vector<SlicePlan> slice_plans;
  std::vector<ChunkRefRecord> chunk_ref_records;
  std::vector<std::uint64_t> dependency_path_ids;
  std::vector<std::uint64_t> download_chunk_ids;
  std::vector<PlanDirectory> directories;
  std::shared_ptr<const ManifestChunkIndex> chunk_index;
  std::uint64_t download_compressed_bytes = 0;
  std::uint64_t download_uncompressed_bytes = 0;
  std::uint64_t download_chunk_count = 0;
  std::uint64_t internal_read_bytes = 0;
  std::uint64_t internal_read_count = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t write_chunk_count = 0;
  std::uint64_t slice_count = 0;
  std::uint64_t file_plan_count = 0;
  std::uint64_t cache_read_bytes = 0;
  std::uint64_t cache_read_count = 0;
  std::uint64_t cache_fill_bytes = 0;
  std::uint64_t cache_fill_count = 0;
  std::uint64_t removed_file_bytes = 0;
  std::uint64_t removed_file_count = 0;
  std::uint64_t removed_directory_count = 0;
  std::uint64_t existing_file_bytes = 0;
  std::uint64_t selected_file_bytes = 0;

  bool is_directory_removal(const RemovePlan& remove) const { return remove.target < directories.size(); }
  bool has_work() const { return !remove_plans.empty() || !file_plans.empty(); }
};

}  // namespace patcher::patch::planner
