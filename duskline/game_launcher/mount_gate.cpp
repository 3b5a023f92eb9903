/*
 * Decides which background paks may stay in the install root before a launch and deletes the
 * others. Cached manifests are read first, then candidates are collected from the known paks and
 * the manifests, containers are checked against the disk, and the remaining candidates are removed
 * one by one. Lower-cased paths are the shared key between protected paths, candidates and
 * complete containers, while the original spelling is used for disk access. A file that cannot be
 * removed is logged and reported as retained, and the gate goes on.
 */
#include "duskline/game_launcher/mount_gate.hpp"

#include <map>

#include "duskline/background_download/store.hpp"
#include "duskline/game_launcher/safe_path.hpp"
#include "runtime/ascii.hpp"
#include "runtime/log.hpp"

namespace duskline::game_launcher {

namespace fs = std::filesystem;
namespace lg = runtime::log;

namespace {

// Only A to Z change. Other bytes pass through untouched, so multi-byte UTF-8 text stays intact
// and the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Game/Paks/Chunk1.pak and Game/Paks/chunk1.sig both give game/paks/chunk1 and so form one
// container. In v1.2/data the last dot is followed by a slash, so nothing is cut.
std::string container_key(std::string_view path) {
  auto key = lower(path);
  const auto dot = key.rfind('.');
  if (dot != std::string::npos && key.find('/', dot) == std::string::npos) key.resize(dot);
  return key;
}

bool member_matches(platform::FileSystem& files, const fs::path& root, const ManifestFileEntry& entry) {
  if (entry.timestamp == 0) return false;
  auto full = join_inside(root, entry.path);
  if (!full) return false;
  auto status = files.symlink_status(*full);
  if (!status || status->kind != platform::EntryKind::File || status->size != entry.size) return false;
  // A negative time would turn into a huge number in the unsigned cast below.
  if (status->modified_ns < 0) return false;
  // Both sides drop the part below 100 ns: 1234567 and 1234599 both give 12345 and match, while
  // 1234600 gives 12346 and does not.
  return static_cast<std::uint64_t>(status->modified_ns) / 100 == entry.timestamp / 100;
}

// Containers are grouped within one manifest at a time, so files of different modules never
// complete each other. A pak is kept as soon as one allowed manifest finds its container complete.
std::set<std::string> complete_container_paks(platform::FileSystem& files, const fs::path& root,
                                              const std::vector<GateManifest>& manifests) {
  std::set<std::string> keep;
  for (const auto& pair : manifests) {
    if (!pair.complete_allowed) continue;
    std::map<std::string, std::vector<const ManifestFileEntry*>> containers;
    for (const auto& entry : pair.manifest->files) containers[container_key(entry.path)].push_back(&entry);
    for (const auto& [key, members] : containers) {
      bool complete = true;
      // One failing member condemns the whole container, so the rest need no disk access.
      for (const auto* member : members)
        if (!(complete = member_matches(files, root, *member))) break;
      if (!complete) continue;
      for (const auto* member : members)
        if (is_pak_path(member->path)) keep.insert(lower(member->path));
    }
  }
  return keep;
}

}  // namespace

void extend_protected_paths(ProtectedPaths& paths, const std::vector<ManifestFileEntry>& files) {
  // The reserve is only a size hint. Seven entries ask for seven places in an empty set but four
  // more in a filled one, where some paths may already be present; the set still grows if needed.
  paths.reserve(paths.size() + (paths.empty() ? files.size() : (files.size() + 1) / 2));
  for (const auto& entry : files) paths.insert(lower(entry.path));
}

bool is_pak_path(std::string_view path) {
  // The minimum of five bytes refuses a bare ".pak" with no name before it.
  return path.size() >= 5 && runtime::ascii::equals_ci(path.substr(path.size() - 4), ".pak");
}

std::vector<CachedModuleManifest> read_cached_manifest_paks(const fs::path& data_root, std::string_view product_slug,
                                                            const std::vector<background_download::BackgroundModuleRecord>& modules) {
  std::vector<CachedModuleManifest> out;
  for (const auto& module : modules) {
    auto path = background_download::store::cached_manifest_path(data_root, product_slug, module.module_slug);
    // A path that cannot be formed is turned into a failed read, so both failures share the branch
    // below.
    auto read = path ? manifest_paths::read_manifest_file_entries(*path)
                     : errors::AgentResult<std::optional<manifest_paths::ManifestFileEntries>>(std::unexpected(std::move(path.error())));
    if (!read) {
      lg::warn(kBackgroundTarget, "failed reading a cached background manifest; only its recorded paks are gated",
               {lg::Field("error", read.error().alternate())});
      continue;
    }
    if (!*read) continue;
    const auto pinned = background_download::store::parse_hex_u64(module.pinned_manifest_id);
    // A pinned id that does not parse leaves the manifest unpinned; its paks are still listed as
    // candidates.
    out.push_back({std::move((*read)->entries), (*read)->manifest_id, pinned && *pinned == (*read)->manifest_id});
  }
  return out;
}

MountGateOutcome gate_incomplete_containers(platform::FileSystem& files, const fs::path& install_root,
                                            const std::vector<GateManifest>& manifests,
                                            const std::set<std::string>& known_paks, const ProtectedPaths& protected_paths) {
  std::map<std::string, std::string> candidates;  // lower-cased -> as first received
  auto offer = [&](const std::string& path) {
    if (!is_pak_path(path) || !is_safe_relative_path(path)) {
      lg::warn(kMountGateTarget, "ignoring a background pak path outside the install root", {lg::Field("path", path)});
      return;
    }
    auto key = lower(path);
    if (protected_paths.contains(key)) return;
    candidates.try_emplace(std::move(key), path);
  };
  // Known paks must be offered before the manifests, because try_emplace keeps the first spelling
  // for each key.
  for (const auto& path : known_paks) offer(path);
  for (const auto& pair : manifests)
    for (const auto& entry : pair.manifest->files)
      if (is_pak_path(entry.path)) offer(entry.path);

  // Completeness is settled before the first removal, since deleting a pak would change what the
  // member checks find.
  const auto keep = complete_container_paks(files, install_root, manifests);
  MountGateOutcome outcome;
  for (const auto& [key, path] : candidates) {
    const auto full = *join_inside(install_root, path);  // every candidate is a safe path
    const bool exists_after = [&] {
      if (keep.contains(key)) return true;
      auto removed = files.remove_file(full);
      if (removed) {
        outcome.removed.push_back(path);
        return false;
      }
      // A pak that was already gone is neither counted as removed nor retained.
      if (removed.error().kind == runtime::IoErrorKind::NotFound) return false;
      lg::warn(kMountGateTarget, "failed removing an incomplete background container's pak",
               {lg::Field("path", full.string()), lg::Field("error", removed.error().to_string())});
      return true;
    }();
    // keep matches by lower-cased key, but the file is reached by the candidate's own spelling, so
    // its presence is confirmed before it is listed.
    if (exists_after && files.symlink_status(full)) outcome.retained.insert(path);
  }
  return outcome;
}

}  // namespace duskline::game_launcher
