#pragma once
// The absolute path of an install-relative path ("/" separators) under the
// install root, refusing what would make a repair open or delete the root
// itself or leave it: an empty path, one that resolves to the root ("." or
// "a/..") and one that climbs above it. Absolute relative paths are refused
// too. With an empty root the relative path is used unchanged.

#include <filesystem>
#include <string_view>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::repairer {

PatcherResult<std::filesystem::path> install_path(const std::filesystem::path& install_root,
                                                  std::string_view relative_path);

}  // namespace patcher::patch::repairer
