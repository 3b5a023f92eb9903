#include "duskline/manifest_paths/manifest_paths.hpp"

#include <algorithm>
#include <unordered_set>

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
  auto list = patcher::patch::read_manifest_file_list(path);
  if (!list) return std::unexpected(errors::AgentError(std::move(list.error())));
  if (!*list) return std::nullopt;
  ManifestFileEntries out{std::move((*list)->entries), (*list)->manifest_id};
  for (auto& entry : out.entries) normalise(entry.path);
  return out;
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
