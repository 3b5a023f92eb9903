#pragma once
// Relative paths of a release manifest's entries for the agent's own uses
// outside the patcher: the file listing of a cached manifest (background
// gating protects and removes paths by it) and the path of one directory
// (path conflicts are attributed to modules by it). Paths use "/" and carry
// no "/" at either end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "duskline/errors/agent_error.hpp"
#include "patcher/patch/manifest/file_list.hpp"  // ManifestFileListEntry
#include "patcher/patch/manifest/model.hpp"
#include "patcher/patch/manifest/paths.hpp"

namespace duskline::manifest_paths {

// One listed file: its path, size and time stamp.
using ManifestFileEntry = patcher::patch::ManifestFileListEntry;

struct ManifestFileEntries {
  std::vector<ManifestFileEntry> entries;
  std::uint64_t manifest_id = 0;
};

// The files of a loaded manifest in manifest order: files without a name,
// and files whose path the manifest's directories cannot build (an unsafe
// name), are left out; "\" becomes "/".
std::vector<ManifestFileEntry> manifest_file_entries(const std::vector<patcher::patch::File>& files,
                                                     patcher::patch::ManifestPaths& paths);

// The listing of a manifest file on disk (read without a key: it was
// verified when it was downloaded), by manifest_file_entries. Nothing when the file does not exist;
// errors "reading manifest <path>" and "loading manifest <path>".
errors::AgentResult<std::optional<ManifestFileEntries>> read_manifest_file_entries(const std::filesystem::path& path);

using DirectoryTable = std::unordered_map<std::int64_t, patcher::patch::Directory>;
using DirectoryPathCache = std::unordered_map<std::int64_t, std::string>;

// The path of a directory id: its parent's path, "/" and its name, built up
// the parent links (a parent id of 0 ends them), every built path kept in
// `cache`. An id the table lacks gives the empty text and is not cached; a
// directory whose name is empty takes its parent's path. Names are used as
// they are. A chain of parent links that comes back to an id being resolved
// ends there, as if that parent were missing.
std::string resolve_directory_path(std::int64_t id, const DirectoryTable& table, DirectoryPathCache& cache);

}  // namespace duskline::manifest_paths
