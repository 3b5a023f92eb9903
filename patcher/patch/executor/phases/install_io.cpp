/*
 * Turns relative paths from the manifest or database into install paths and prepares the disk for
 * writing or deleting there. Resolving a path walks its directories with a status call that does
 * not follow links, so a link below the root is refused instead of leading outside it. The writer
 * resolves first, creates directories only if that walk did not find them all, then opens the
 * file. Nothing is held between calls, so a result describes the disk only as it was during the
 * walk.
 */
#include "patcher/patch/executor/phases/install_io.hpp"

#include <cerrno>

#include "patcher/patch/executor/access_denied/access_denied_diagnostics.hpp"
#include "patcher/patch/manifest/paths.hpp"

namespace patcher::patch::executor::phases {
namespace {

std::unexpected<runtime::IoError> refuse(std::string message) {
  return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::InvalidInput, std::move(message)));
}

}  // namespace

// The view points into the argument, which must outlive it. "a/b/c.bin" gives "a/b", and "c.bin"
// gives an empty view, which create_directories_beneath takes as the root alone.
std::string_view parent_of(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

// The last component is not checked: a link or a directory there still resolves, and the caller
// deals with it. A missing directory is no error either; the path comes back with
// `directories_found` false.
platform::IoResult<std::filesystem::path> resolve_beneath(platform::FileSystem& fs, const std::filesystem::path& root,
                                                          std::string_view relative, bool* directories_found) {
  if (directories_found) *directories_found = false;
  auto joined = manifest_paths::join_install_path(root, relative);
  if (!joined) return refuse(joined.error().to_string());
  const std::filesystem::path base = root.lexically_normal();
  std::filesystem::path walk = base;
  const std::filesystem::path rel = joined->lexically_relative(base);
  // Every directory between the root and the last component.
  auto end = rel.end();
  // Drops the file name from the walk. The guard matters because an empty path has nothing to step
  // back over.
  if (rel.begin() != end) --end;
  // For "c.bin" directly in the root no directory is walked, so this stays false: the root itself
  // was never looked at, and the caller must still make sure it exists.
  bool found = rel.begin() != end;
  for (auto it = rel.begin(); it != end; ++it) {
    walk /= *it;
    auto status = fs.symlink_status(walk);
    if (!status) {
      if (status.error().kind == runtime::IoErrorKind::NotFound) {
        found = false;
        break;  // created later, by us
      }
      return std::unexpected(std::move(status.error()));
    }
    if (status->kind == platform::EntryKind::Symlink) {
      return refuse(fmt::format("Path {} passes through the symbolic link {}", joined->string(), walk.string()));
    }
    if (status->kind != platform::EntryKind::Directory) {
      return refuse(fmt::format("Path {} passes through {}, which is not a directory", joined->string(), walk.string()));
    }
  }
  if (directories_found) *directories_found = found;
  return *joined;
}

// Every failure becomes a PathConflict, a failed status call included, so callers cannot tell the
// two apart by type.
PatcherResult<std::filesystem::path> full_path(const PhaseContext& context, std::string_view relative) {
  auto path = resolve_beneath(*context.file_system, context.install_root, relative);
  if (!path) return std::unexpected(PatcherError::PathConflict{path.error().to_string()});
  return *path;
}

platform::IoResult<void> create_directories_beneath(platform::FileSystem& fs, const std::filesystem::path& root,
                                                    std::string_view relative_dir) {
  const std::filesystem::path base = root.lexically_normal();
  // The root itself, with any missing parents above it.
  if (auto st = fs.symlink_status(base); !st) {
    if (st.error().kind != runtime::IoErrorKind::NotFound) return std::unexpected(std::move(st.error()));
    std::filesystem::path walk;
    // Goes from the top down, since each directory needs its parent; those already there answer
    // AlreadyExists and are passed over.
    for (const auto& part : base) {
      walk /= part;
      if (auto made = fs.create_directory(walk); !made && made.error().kind != runtime::IoErrorKind::AlreadyExists) {
        return std::unexpected(std::move(made.error()));
      }
    }
  }
  if (relative_dir.empty()) return {};
  auto joined = manifest_paths::join_install_path(base, relative_dir);
  if (!joined) return refuse(joined.error().to_string());
  std::filesystem::path walk = base;
  for (const auto& part : joined->lexically_relative(base)) {
    walk /= part;
    auto status = fs.symlink_status(walk);
    if (!status && status.error().kind == runtime::IoErrorKind::NotFound) {
      auto made = fs.create_directory(walk);
      if (made) continue;
      if (made.error().kind != runtime::IoErrorKind::AlreadyExists) return std::unexpected(std::move(made.error()));
      // The new entry may be a link or a file, so it goes through the same checks as one found at
      // first.
      status = fs.symlink_status(walk);  // someone else made it meanwhile
    }
    if (!status) return std::unexpected(std::move(status.error()));
    if (status->kind == platform::EntryKind::Symlink) {
      return refuse(fmt::format("Directory {} is a symbolic link", walk.string()));
    }
    if (status->kind != platform::EntryKind::Directory) {
      return std::unexpected(runtime::IoError::from_errno(ENOTDIR));
    }
  }
  return {};
}

// Only a regular file is changed, for example 0444 to 0644; a missing entry, a link or a directory
// counts as success and is left alone.
platform::IoResult<void> make_writable(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto status = fs.symlink_status(path);
  if (!status) {
    if (status.error().kind == runtime::IoErrorKind::NotFound) return {};
    return std::unexpected(std::move(status.error()));
  }
  if (status->kind != platform::EntryKind::File || !status->read_only()) return {};
  return fs.set_mode(path, status->mode | 0200);
}

PatcherError access_diagnostics(const PhaseContext& context, WindowsFileAccessOperation operation,
                                const std::filesystem::path& path, PatcherError error) {
  // Points into `error`, so `error` must stay in place until the diagnostics are collected. Errors
  // of other kinds, such as a cancellation, go back unchanged.
  const auto* io = error.get_if<PatcherError::Io>();
  if (!io) return error;
  if (context.access_probes) return collect_access_denied_diagnostics(operation, path, io->error, *context.access_probes);
  return collect_access_denied_diagnostics(operation, path, io->error);
}

}  // namespace patcher::patch::executor::phases
