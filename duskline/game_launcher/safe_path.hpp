#pragma once
// Registry text and recorded paths that name something inside an install
// root. A safe relative path is split at "\" and "/" into plain names: no
// drive prefix, no leading separator (so no UNC or device prefix either), no
// ".." and no leading "." component; a "." later on and repeated
// separators are dropped. Anything else is refused, so such text can never
// reach outside the root it is joined to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskline::game_launcher {

// The plain names of a safe relative path, or nothing.
std::optional<std::vector<std::string>> safe_relative_components(std::string_view path);

inline bool is_safe_relative_path(std::string_view path) { return safe_relative_components(path).has_value(); }

// `root` joined with each plain name in turn, or nothing for an unsafe path.
std::optional<std::filesystem::path> join_inside(const std::filesystem::path& root, std::string_view path);

}  // namespace duskline::game_launcher
