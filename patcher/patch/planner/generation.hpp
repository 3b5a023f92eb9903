#pragma once
// One planning generation: a copy of the planner's configuration, the child
// cancellation token and every scratch structure of the planning steps.
// Created empty by the reset, owned by the running planning call (shared
// with the blocking closures that it waits for), dropped after the commit.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patcher/patch/database/rows.hpp"
#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/id_index.hpp"
#include "patcher/patch/planner/keyed_hash.hpp"
#include "patcher/patch/planner/source_chunk_index.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::planner {

struct ManifestEntry {
  std::uint64_t path_id = 0;
  std::uint64_t manifest_file_index = 0;
  bool update_selected = false;
};

struct TargetFile {
  std::uint64_t path_id = 0;
  std::uint64_t manifest_file_index = 0;
  std::uint8_t symlink_dir_flag = 0;
  bool operator==(const TargetFile&) const = default;
};

struct ExistingFileChunkPair {
  std::uint64_t offset = 0;
  std::uint64_t chunk_id = 0;
  auto operator<=>(const ExistingFileChunkPair&) const = default;
};

struct ExistingFileEntry {
  std::uint64_t file_id = 0;
  std::int64_t size = 0;
  std::uint32_t permissions = 0;
  // Ascending offset; a run of the generation's existing_pairs.
  std::span<const ExistingFileChunkPair> file_chunk_pairs;
  std::string symlink;
  std::int32_t file_type = 0;
  std::int64_t timestamp_ns = 0;
  std::uint64_t manifest_file_index = 0;  // of the manifest file at its path
};

struct RemovedPathEntry {
  std::string path;
  std::uint64_t path_id = 0;
  std::uint64_t index = 0;  // of its remove plan
};

struct NeededChunk {
  std::uint64_t chunk_id = 0;
  std::uint64_t offset = 0;
  // From the manifest's chunk index, read once when the chunk is found.
  std::uint32_t size = 0;
  std::uint32_t compressed_size = 0;
  bool operator==(const NeededChunk&) const = default;
};

struct TargetChunkResult {
  std::uint64_t path_id = 0;
  bool existing_found = false;
  std::uint64_t existing_index = 0;
  std::vector<NeededChunk> needed_chunks;  // file order
};

// What a generation copies from the planner's configuration.
struct GenerationConfig {
  std::vector<std::string> install_tags;
  std::vector<std::string> update_tags;
  std::vector<std::string> update_patterns;
  std::vector<std::string> unknown_exclude_patterns;
  std::vector<std::uint64_t> kept_path_ids;
  bool check_path_conflicts = true;
  std::uint64_t symlink_directory_mode = 0;
  std::uint64_t max_slice_size = 0;
  std::uint64_t timestamp_granularity_ns = 1;
  std::size_t worker_limit = 0;  // 0: the processor count
};

struct Generation {
  Generation(std::shared_ptr<const PatchManifestReader> reader, GenerationConfig config, runtime::CancellationToken token,
             std::optional<std::uint64_t> hash_seed)
      : reader(std::move(reader)),
        config(std::move(config)),
        token(std::move(token)),
        keys(hash_seed),
        kept_path_ids(keys.set()),
        target_directory_ids(keys.set()),
        source_index(keys),
        cache_ref_counts(keys.map<std::uint32_t>()),
        planned_downloads(keys.set()) {
    kept_path_ids.insert(this->config.kept_path_ids.begin(), this->config.kept_path_ids.end());
  }
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  bool cancelled() const { return token.is_cancelled(); }
  const Manifest& manifest() const { return reader->manifest(); }
  const ExistingFileEntry* find_existing(std::uint64_t path_id) const;
  std::optional<std::size_t> existing_index(std::uint64_t path_id) const;

  std::shared_ptr<const PatchManifestReader> reader;
  GenerationConfig config;
  runtime::CancellationToken token;
  HashKeySource keys;
  IdSet kept_path_ids;

  // Target file selection.
  std::vector<ManifestEntry> manifest_entries;  // sorted by path id
  std::vector<TargetFile> target_files;
  IdSet target_directory_ids;

  // Source and existing files.
  std::vector<ExistingFileEntry> existing_files;  // sorted by file id
  // The stored chunks of every installed file, one run per file, the runs
  // in manifest file order (the order the targets are planned in); the
  // entries' lists point into it.
  std::vector<ExistingFileChunkPair> existing_pairs;
  // Position in existing_files by file id; shared with the target-chunk workers.
  std::shared_ptr<const IdIndex> existing_lookup;
  // The snapshot's rows, kept as read (signed ids): path id, then offset.
  std::vector<database::SourceChunkRow> source_rows;
  std::uint64_t existing_target_chunk_count = 0;
  std::vector<RemovedPathEntry> removed_paths;
  std::shared_ptr<const ManifestChunkIndex> chunk_index;

  // Target chunks (one per target file, in target order), source index and
  // assembly.
  std::vector<TargetChunkResult> target_chunks;
  SourceChunkIndex source_index;
  IdMap<std::uint32_t> cache_ref_counts;
  IdSet planned_downloads;
};

// Saturating u32 increment.
inline void bump(std::uint32_t& counter) {
  if (counter != 0xFFFFFFFFu) ++counter;
}

}  // namespace patcher::patch::planner
