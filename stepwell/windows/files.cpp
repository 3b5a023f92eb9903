#include "stepwell/windows/files.hpp"

#include "stepwell/windows/paths.hpp"

namespace stepwell::windows {

std::expected<PathKind, std::string> path_kind(FileSystem& fs, std::string_view path) {
  auto a = fs.attributes(path);
  if (!a) {
    if (a.error().code == kFileNotFound || a.error().code == kPathNotFound) return PathKind::Missing;
    return std::unexpected("Cannot inspect installer path: " + os_error(a.error().code));
  }
  if (a->reparse_point) return PathKind::ReparsePoint;
  return a->directory ? PathKind::Directory : PathKind::File;
}

std::expected<void, std::string> reject_reparse_points(FileSystem& fs, std::string_view path) {
  if (!is_absolute(path)) return std::unexpected("Installer paths must be absolute.");
  std::optional<std::string> current(path);
  if (auto parsed = parse_drive_path(path)) current = format_drive_path(*parsed);
  while (current) {
    auto kind = path_kind(fs, *current);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == PathKind::ReparsePoint) return std::unexpected("A junction or symbolic link cannot be modified by setup.");
    current = parent_path(*current);
  }
  return {};
}

std::expected<void, std::string> remove_owned_file(FileSystem& fs, std::string_view path) {
  auto a = fs.attributes(path);
  if (!a) return std::unexpected(os_error(a.error().code));
  if (a->read_only) {
    if (auto r = fs.set_read_only(path, false); !r) return std::unexpected(os_error(r.error().code));
  }
  if (auto r = fs.delete_file(path); !r)
    return std::unexpected("Cannot remove owned installer file: " + os_error(r.error().code));
  return {};
}

std::expected<void, std::string> remove_empty_owned_directory(FileSystem& fs, std::string_view path) {
  if (auto r = fs.remove_directory(path); !r)
    return std::unexpected("Cannot remove empty owned directory: " + os_error(r.error().code));
  return {};
}

std::expected<std::vector<std::string>, std::string> list_directory(FileSystem& fs, std::string_view path) {
  auto names = fs.list_directory(path);
  if (!names) return std::unexpected("Cannot inspect installer directory: " + os_error(names.error().code));
  std::vector<std::string> out;
  for (const auto& n : *names) out.push_back(join_path(path, n));
  return out;
}

}  // namespace stepwell::windows
