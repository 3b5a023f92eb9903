#pragma once
// ManifestPaths: install-relative paths ("/" separators) of a loaded
// manifest's directories and files, each directory's path built once.
//
// Names decide paths that a privileged process writes and deletes, so path
// building is where unsafe names are refused (InvalidData), for every
// caller: a name that is "." or "..", holds "/", NUL or a control character,
// or whose parts split at "\" include ".", ".." or a drive prefix ("C:").
// Otherwise names are copied byte for byte (a backslash stays a backslash).
//
// Borrows the reader's directories: the reader must outlive this object.
// One user at a time (the cache grows on lookups).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch {

class PatchManifestReader;

class ManifestPaths {
 public:
  explicit ManifestPaths(const PatchManifestReader& reader);
  ManifestPaths(const ManifestPaths&) = delete;
  ManifestPaths& operator=(const ManifestPaths&) = delete;

  // Null when the directory has no path (id 0, unknown, empty name, or on a
  // cycle of parent links). The text stays valid as long as this object.
  PatcherResult<const std::string*> directory_path(std::int64_t id);
  // Appends the file's path to `out`.
  PatcherResult<void> file_path(std::int64_t directory_id, std::string_view name, std::string& out);
  PatcherResult<std::string> file_path(const File& file);

 private:
  std::unordered_map<std::int64_t, const Directory*> directories_;
  std::unordered_map<std::int64_t, std::string> cache_;
  std::unordered_set<std::int64_t> cyclic_;
};

namespace manifest_paths {

// Whether a manifest file or directory name is safe to join (see above). An
// empty name is accepted here; callers treat it as "no name".
bool is_safe_name(std::string_view name);

// A symbolic link of the file at `link_path` (install-relative) pointing at
// `target`: refused when the target is absolute (or has a drive prefix),
// holds NUL, or climbs out of the install root, with "/" and "\" both read
// as separators.
PatcherResult<void> check_symlink_target(std::string_view link_path, std::string_view target);

// Joins an install-relative path to the install root; refused unless the
// result stays inside the root.
PatcherResult<std::filesystem::path> join_install_path(const std::filesystem::path& root, std::string_view relative);

// A name or path quoted for an error message, control bytes escaped.
std::string quote_for_message(std::string_view text);

}  // namespace manifest_paths
}  // namespace patcher::patch
