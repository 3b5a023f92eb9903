#include "duskline/manifest_paths/manifest_paths.hpp"

#include <algorithm>
#include <unordered_set>

#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/reader.hpp"

namespace duskline::manifest_paths {
namespace {

void normalise(std::string& path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) {
    path.clear();
    return;
  }
  path.erase(0, first);
  path.erase(path.find_last_not_of('/') + 1);
}

}  // namespace

std::vector<ManifestFileEntry> manifest_file_entries(const std::vector<patcher::patch::File>& files,
                                                     patcher::patch::ManifestPaths& paths) {
  std::vector<ManifestFileEntry> out;
  for (const auto& file : files) {
    if (file.name.empty()) continue;
    std::string path;
    if (!paths.file_path(file.directory_id, file.name, path)) continue;
    normalise(path);
    out.push_back({std::move(path), file.size, file.timestamp});
  }
  return out;
}

errors::AgentResult<std::optional<ManifestFileEntries>> read_manifest_file_entries(const std::filesystem::path& path) {
  using patcher::patch::PatcherError;
  // Loaded here rather than through the patcher's own file list, which fails
  // as a whole on one unsafe name: a listing that protects and gates paths
  // loses only that file.
  auto bytes = patcher::patch::manifest_reader::read_file_bytes(path);
  if (!bytes) {
    const auto* io = bytes.error().get_if<PatcherError::Io>();
    if (io != nullptr && io->error.kind == runtime::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(errors::AgentError(PatcherError::with_context("reading manifest " + path.string(), std::move(bytes.error()))));
  }
  patcher::patch::PatchManifestReader reader(std::move(*bytes), std::nullopt, 0);
  if (auto loaded = reader.load(); !loaded)
    return std::unexpected(errors::AgentError(PatcherError::with_context("loading manifest " + path.string(), std::move(loaded.error()))));
  patcher::patch::ManifestPaths paths(reader);
  return ManifestFileEntries{manifest_file_entries(reader.manifest().files, paths), reader.manifest_id()};
}

std::string resolve_directory_path(std::int64_t id, const DirectoryTable& table, DirectoryPathCache& cache) {
  if (auto hit = cache.find(id); hit != cache.end()) return hit->second;
  // Walk up to the first parent whose path is known (or that has none), then
  // build the paths back down. Iterative, so a long chain cannot exhaust the
  // stack.
  std::vector<const patcher::patch::Directory*> chain;
  std::unordered_set<std::int64_t> on_chain;
  std::string base;
  for (std::int64_t at = id;;) {
    auto dir = table.find(at);
    if (dir == table.end() || on_chain.contains(at)) break;
    chain.push_back(&dir->second);
    on_chain.insert(at);
    const std::int64_t parent = dir->second.parent_id;
    if (parent == 0) break;
    if (auto hit = cache.find(parent); hit != cache.end()) {
      base = hit->second;
      break;
    }
    at = parent;
  }
  if (chain.empty()) return {};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& name = (*it)->name;
    std::string path = base.empty() ? name : name.empty() ? base : base + "/" + name;
    cache[(*it)->id] = path;
    base = std::move(path);
  }
  return base;
}

}  // namespace duskline::manifest_paths
