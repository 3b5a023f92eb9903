/*
 * Finds the install paths that modules claim in conflicting ways. attribute moves the module list
 * into a job on the blocking pool; there compare reads one manifest at a time through read_claims
 * and checks its paths against the owners gathered from earlier modules. Working holds those owner
 * maps and the conflicts found so far. As each path is checked against what came before it, a
 * conflict surfaces at the later of its two modules, whichever order they arrive in.
 */
#include "duskline/operations/path_conflicts.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "duskline/manifest_paths/manifest_paths.hpp"
#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::operations::path_conflicts {

using errors::AgentError;
using errors::AgentResult;
using patcher::patch::PatcherError;
using runtime::Uuid;

namespace {

using ModuleSet = std::set<Uuid>;  // ordered by the id's bytes

// The paths one module's manifest claims.
struct Claims {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

// Gives every path one spelling before it becomes a map key: "Data\Maps" and "Data/Maps" both end
// as "Data/Maps". Without it the same path from two manifests could miss its match.
std::string normalised(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return platform::utf8_lossy(path);
}

AgentResult<Claims> read_claims(const ImportedModule& entry) {
  auto bytes = patcher::patch::manifest_reader::read_file_bytes(entry.cache_path);
  if (!bytes) return std::unexpected(AgentError(std::move(bytes.error())).with_context("reading manifest " + entry.cache_path));
  // Verified when it was downloaded; its id is checked against the body.
  patcher::patch::PatchManifestReader reader(std::move(*bytes), std::nullopt, 0);
  if (auto loaded = reader.load(); !loaded)
    return std::unexpected(AgentError(std::move(loaded.error())).with_context("loading manifest " + entry.cache_path));
  // Keeps a cache file that holds some other manifest from lending its paths to this module. Ids
  // print as 16 hex digits, so 0x1A2B shows as 0000000000001A2B.
  if (reader.manifest_id() != entry.manifest_id)
    return std::unexpected(AgentError::message(fmt::format("manifest id mismatch for module {} ({}): expected {:016X}, got {:016X}",
                                                           entry.module_id.to_string(), entry.module_slug, entry.manifest_id,
                                                           reader.manifest_id())));
  Claims claims;
  patcher::patch::ManifestPaths paths(reader);
  for (const auto& file : reader.manifest().files) {
    if (file.name.empty()) continue;
    std::string path;
    // A file whose path cannot be built is left out alone; the module's other claims still count.
    if (!paths.file_path(file.directory_id, file.name, path)) continue;
    path = normalised(std::move(path));
    if (!path.empty()) claims.files.push_back(std::move(path));
  }
  manifest_paths::DirectoryTable table;
  for (const auto& dir : reader.manifest().directories) table[dir.id] = dir;
  manifest_paths::DirectoryPathCache cache;
  // Called for its effect on the cache, which the next loop reads. The table is filled completely
  // first, so the order of directories in the manifest does not matter.
  for (const auto& dir : reader.manifest().directories) manifest_paths::resolve_directory_path(dir.id, table, cache);
  for (auto& [id, path] : cache) {
    auto text = normalised(path);
    // An empty path is dropped, so modules cannot clash over it.
    if (!text.empty()) claims.directories.push_back(std::move(text));
  }
  return claims;
}

struct Working {
  std::unordered_map<std::string, ModuleSet> file_owners;
  std::unordered_map<std::string, ModuleSet> directory_owners;
  std::map<std::string, ModuleSet> conflicts;  // ordered by path bytes

  // Records a conflict when `owners` hold the path with a module other than m.
  void clash(const std::unordered_map<std::string, ModuleSet>& owners, const std::string& path, const Uuid& m) {
    auto found = owners.find(path);
    if (found == owners.end()) return;
    // A module never clashes with itself: a path it lists twice, or as both file and directory,
    // finds only its own id here.
    if (std::none_of(found->second.begin(), found->second.end(), [&](const Uuid& other) { return other != m; })) return;
    auto& set = conflicts[path];
    // Adds every owner known so far, not just the first, and repeated calls for one path widen the
    // same set. With A holding "Data/x" as a file and B as a directory, a file claim by C finds A
    // in one map and B in the other, giving {A, B, C}.
    set.insert(found->second.begin(), found->second.end());
    set.insert(m);
  }
};

std::optional<std::vector<errors::PathConflictEntry>> compare(const std::vector<ImportedModule>& entries,
                                                              const runtime::CancellationToken& token) {
  Working w;
  for (const auto& entry : entries) {
    // Looked at between manifests only, so one already being read is finished first.
    if (token.is_cancelled()) break;
    auto claims = read_claims(entry);
    if (!claims) {
      runtime::log::warn(kTarget, "failed loading cached manifest while attributing path conflict",
                         {runtime::log::field("module_id", entry.module_id.to_string()),
                          runtime::log::field("module_slug", entry.module_slug),
                          runtime::log::field("manifest_path", entry.cache_path),
                          runtime::log::field("error", claims.error().alternate())});
      continue;
    }
    const Uuid& m = entry.module_id;
    for (const auto& path : claims->files) {
      // A file must have its path to itself, so it is checked against both files and directories
      // of other modules.
      w.clash(w.file_owners, path, m);
      w.clash(w.directory_owners, path, m);
      w.file_owners[path].insert(m);
    }
    for (const auto& path : claims->directories) {
      // Checked against files only, which is what lets modules share a directory.
      w.clash(w.file_owners, path, m);
      w.directory_owners[path].insert(m);
    }
  }
  // No conflict is reported as nullopt, not as an empty list. Each set made by clash has at least
  // two ids, the other owner and m, so a list that is returned has entries.
  if (w.conflicts.empty()) return std::nullopt;
  std::vector<errors::PathConflictEntry> out;
  for (const auto& [path, modules] : w.conflicts) {
    if (modules.size() < 2) continue;
    errors::PathConflictEntry e{path, {}};
    for (const auto& id : modules) e.module_ids.push_back(id.bytes);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<AgentResult<std::optional<std::vector<errors::PathConflictEntry>>>> attribute(
    runtime::BlockingPool& pool, runtime::CancellationToken token, std::vector<ImportedModule> entries) {
  // The job owns the entries, so nothing it reads depends on the caller's list. Unreadable
  // manifests are handled inside compare and do not reach the error below.
  auto done = co_await runtime::run_blocking(pool, token, [entries = std::move(entries)](const runtime::CancellationToken& job) {
    return compare(entries, job);
  });
  if (!done) co_return std::unexpected(AgentError::message("attributing path conflicts was cancelled"));
  co_return std::move(*done);
}

}  // namespace duskline::operations::path_conflicts
