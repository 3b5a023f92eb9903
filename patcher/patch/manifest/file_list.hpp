#pragma once
// The file list of a manifest file cached on disk: install-relative paths
// ("/" separators, backslashes turned into "/"), sizes and timestamps, in
// manifest order. Files without a name are left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch {

struct ManifestFileListEntry {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t timestamp = 0;
  bool operator==(const ManifestFileListEntry&) const = default;
};

struct ManifestFileList {
  std::vector<ManifestFileListEntry> entries;
  std::uint64_t manifest_id = 0;
};

// Nothing when the file does not exist. The cached file is read without a
// public key: it was verified when it was downloaded.
PatcherResult<std::optional<ManifestFileList>> read_manifest_file_list(const std::filesystem::path& path);

}  // namespace patcher::patch
