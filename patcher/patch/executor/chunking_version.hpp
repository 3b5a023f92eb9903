#pragma once
// The chunking version downloads are verified with: that of the manifest's
// first chunking parameter set with id 0, or 0 when it has none. A plan
// execution refuses versions it cannot verify before it creates anything.

#include <cstdint>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch::executor {

// "Invalid chunking version {}" (invalid data) above 4.
PatcherResult<std::uint8_t> download_chunking_version(const std::vector<ChunkingParameterSet>& sets);

}  // namespace patcher::patch::executor
