#pragma once
// The mount gate: right before a launch, the pak file of every background
// container that is not verifiably complete leaves the install root, so the
// game never mounts a container that is partly there or of another version.
//
// A container is the files of one cached module manifest that share a key
// (the path lowered in ASCII, cut before its last "." when no "/" follows
// it). It is complete when its module is pinned to that manifest and every
// member is on disk as a regular file (metadata read without following
// links) with the manifest's size and, to the 100-ns tick, its time (a time
// of 0 never matches). Candidates for removal are the record's known paks
// and every pak a cached manifest lists; a candidate that is not a safe
// relative pak path is logged and dropped, one a base module lists
// (protected) is never touched, and the first spelling received wins (the
// recorded one). Works synchronously over the given file system; never
// fails as a whole.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "duskline/background_download/record.hpp"
#include "duskline/manifest_paths/manifest_paths.hpp"
#include "platform/file_system/file_system.hpp"

namespace duskline::game_launcher {

inline constexpr std::string_view kMountGateTarget = "duskline::background_download::mount_gate";
inline constexpr std::string_view kBackgroundTarget = "duskline::background_download";

using manifest_paths::ManifestFileEntry;

struct CachedModuleManifest {
  std::vector<ManifestFileEntry> files;
  std::uint64_t manifest_id = 0;
  // The module's pinned id parses and equals manifest_id.
  bool pinned = false;
};

// A manifest handed to the gate with whether its containers may count as complete.
struct GateManifest {
  const CachedModuleManifest* manifest = nullptr;
  bool complete_allowed = false;
};

struct MountGateOutcome {
  std::vector<std::string> removed;  // as received, ascending by lower-cased form
  std::set<std::string> retained;    // still on disk: complete or undeletable
};

// Lower-cased paths the gate never touches.
using ProtectedPaths = std::unordered_set<std::string>;

// Adds every entry's path, lowered in ASCII.
void extend_protected_paths(ProtectedPaths& paths, const std::vector<ManifestFileEntry>& files);

// A path of at least 5 bytes ending in ".pak" (ASCII case ignored).
bool is_pak_path(std::string_view path);

// The cached manifests of the record's modules, in record order: a missing
// one is skipped, an unreadable one logged (WARN "failed reading a cached
// background manifest; only its recorded paks are gated") and skipped.
std::vector<CachedModuleManifest> read_cached_manifest_paks(const std::filesystem::path& data_root,
                                                            std::string_view product_slug,
                                                            const std::vector<background_download::BackgroundModuleRecord>& modules);

MountGateOutcome gate_incomplete_containers(platform::FileSystem& fs, const std::filesystem::path& install_root,
                                            const std::vector<GateManifest>& manifests,
                                            const std::set<std::string>& known_paks, const ProtectedPaths& protected_paths);

}  // namespace duskline::game_launcher
