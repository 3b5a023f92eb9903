/*
 * Picks the version that downloads are verified with and refuses one out of range.
 */
#include "patcher/patch/executor/chunking_version.hpp"

#include <fmt/format.h>

namespace patcher::patch::executor {

PatcherResult<std::uint8_t> download_chunking_version(const std::vector<ChunkingParameterSet>& sets) {
  std::uint8_t version = 0;
  for (const auto& set : sets) {
    if (set.id != 0) continue;
    version = set.version;
    // Sets {id 1, version 9}, {id 0, version 3}, {id 0, version 7} give 3; the 9 and 7 are not
    // checked.
    break;
  }
  if (version > 4) return std::unexpected(PatcherError::invalid_data(fmt::format("Invalid chunking version {}", version)));
  return version;
}

}  // namespace patcher::patch::executor
