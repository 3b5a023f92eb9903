#pragma once
// The world folder: the Windows machine the helper sees. `drives.json` maps
// drive letters to folders and names the folders only an elevated process
// may change; `accounts.json` holds the accounts, `registry/` the hives.
//
//   drives.json: {"drives": {"C": "c"}, "protected": ["C:\\Program Files"]}
//
// Relative folders are taken from the world folder.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stepwell::windows {

struct Drives {
  std::map<char, std::filesystem::path> roots;  // upper-case letter -> host folder
  std::vector<std::string> protected_paths;      // Windows paths

  // The host folder of a drive prefix ("c:"), or none.
  std::optional<std::filesystem::path> root_of(std::string_view drive) const;
  // The Windows path of a host path inside a drive, or none.
  std::optional<std::string> windows_path_of(const std::filesystem::path& host) const;
};

std::expected<Drives, std::string> load_drives(const std::filesystem::path& world);

}  // namespace stepwell::windows
