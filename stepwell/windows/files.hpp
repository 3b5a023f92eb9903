#pragma once
// Path primitives through which every change of the helper goes: the kind
// of a path without following links, the refusal of links on a path and its
// ancestors, owned file and directory removal, listings.

#include "stepwell/windows/file_system.hpp"

#include <expected>
#include <string>
#include <vector>

namespace stepwell::windows {

enum class PathKind { Missing, File, Directory, ReparsePoint };

std::expected<PathKind, std::string> path_kind(FileSystem& fs, std::string_view path);
std::expected<void, std::string> reject_reparse_points(FileSystem& fs, std::string_view path);
std::expected<void, std::string> remove_owned_file(FileSystem& fs, std::string_view path);
std::expected<void, std::string> remove_empty_owned_directory(FileSystem& fs, std::string_view path);
std::expected<std::vector<std::string>, std::string> list_directory(FileSystem& fs, std::string_view path);

}  // namespace stepwell::windows
