#pragma once
// Path ids, id conversion at the database/manifest boundary, and the one
// place that decides when two install paths name the same file.

#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/patch/manifest/path_id.hpp"

namespace patcher::patch::planner {

using ::patcher::patch::path_id;

// The key under which two paths count as the same file. Letter case is
// significant on this platform, so the key is the path id itself; a
// platform whose file system folds case changes only this function.
std::uint64_t path_identity_key(std::string_view path);

inline constexpr std::uint64_t to_unsigned(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline constexpr std::int64_t to_signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// "{:016X}" of an id.
std::string format_id(std::uint64_t id);

// A path text from the patch database that stays inside the install root
// whatever the platform's separators: not empty, not absolute, no drive
// prefix, and no component (split at "/" and "\") that is "." or "..",
// empty, or unsafe as a manifest name.
bool is_contained_relative_path(std::string_view path);

}  // namespace patcher::patch::planner
