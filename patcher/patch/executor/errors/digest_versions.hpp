#pragma once
// The chunking version each file's chunks are hashed with: that of the
// chunking parameter set the file names (File::chunking_parameter_set_id).
// Built once when a plan execution is set up, so that a file naming a set the
// manifest lacks, or a set whose version no digest exists for (outside 1 to
// 4), is refused before anything is written, and no chunk is ever checked
// against a made-up id.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch::executor {

inline constexpr std::uint8_t kMinChunkingVersion = 1;
inline constexpr std::uint8_t kMaxChunkingVersion = 4;

bool is_hashable_chunking_version(std::uint8_t version);

class ChunkDigestVersions {
 public:
  // Checks every file that has chunks. Errors (InvalidData):
  //   "File {path id:016X} names chunking parameter set {id}, which the manifest does not have"
  //   "Invalid chunking version {v}" in a context naming the file and the set.
  static PatcherResult<ChunkDigestVersions> for_files(const Manifest& manifest);

  // The version for a file checked above; an unchecked file is refused.
  PatcherResult<std::uint8_t> version_for(const File& file) const;

 private:
  std::unordered_map<std::uint16_t, std::uint8_t> by_set_;
};

}  // namespace patcher::patch::executor
