/*
 * Resolves each file's chunking parameter set to a digest version once, up front, and answers
 * later lookups from that table. Only sets named by files with chunks enter the table, so a lookup
 * that succeeds yields a version already checked to be in range.
 */
#include "patcher/patch/executor/errors/digest_versions.hpp"

#include <fmt/format.h>

#include "patcher/patch/executor/errors/executor_error.hpp"

namespace patcher::patch::executor {
namespace {

PatcherError missing_set(const File& file) {
  return PatcherError::invalid_data(fmt::format("File {:016X} names chunking parameter set {}, which the manifest does not have",
                                                std::uint64_t(file.id), file.chunking_parameter_set_id));
}

}  // namespace

bool is_hashable_chunking_version(std::uint8_t version) {
  return version >= kMinChunkingVersion && version <= kMaxChunkingVersion;
}

PatcherResult<ChunkDigestVersions> ChunkDigestVersions::for_files(const Manifest& manifest) {
  // The first set with an id wins, as everywhere else a set is looked up.
  std::unordered_map<std::uint16_t, std::uint8_t> sets;
  // try_emplace keeps the existing entry: sets {5, version 2} and {5, version 3} leave id 5 at
  // version 2.
  for (const auto& set : manifest.chunking_parameters) sets.try_emplace(set.id, set.version);

  ChunkDigestVersions out;
  for (const auto& file : manifest.files) {
    // A file without chunks has nothing to hash, so a missing or unsupported set does not fail the
    // plan for it.
    if (file.chunk_ids.empty()) continue;
    auto it = sets.find(file.chunking_parameter_set_id);
    if (it == sets.end()) return std::unexpected(missing_set(file));
    if (!is_hashable_chunking_version(it->second)) {
      return std::unexpected(PatcherError::with_context(
          fmt::format("File {:016X} uses chunking parameter set {}", std::uint64_t(file.id), it->first),
          executor_error(PatchExecutorError::invalid_chunking_version(it->second))));
    }
    out.by_set_.emplace(it->first, it->second);
  }
  return out;
}

PatcherResult<std::uint8_t> ChunkDigestVersions::version_for(const File& file) const {
  auto it = by_set_.find(file.chunking_parameter_set_id);
  // Lookup goes by set id, so a file that was skipped as empty still succeeds if another file with
  // chunks names the same set.
  if (it == by_set_.end()) return std::unexpected(missing_set(file));
  return it->second;
}

}  // namespace patcher::patch::executor
