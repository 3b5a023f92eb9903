#pragma once
// Whether a symbolic link the plan creates points at a directory of the
// installation, so the symlink stage makes a directory link.

#include <span>
#include <string>
#include <string_view>

#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch::executor {

// Resolves empty, "." and ".." segments ("/" only separates; ".." at the top
// is dropped). No leading or trailing "/".
std::string normalize_link_path(std::string_view text);

// `link_path` is the link's install-relative path, `target` its target text.
// A target ending in "/" is a directory; one resolving to the install root
// is too; one starting with "\" or a drive prefix is not; otherwise it is
// when a directory of the manifest has the resolved path's id.
bool is_symlink_target_directory(std::span<const Directory> directories, std::string_view link_path,
                                 std::string_view target);

}  // namespace patcher::patch::executor
