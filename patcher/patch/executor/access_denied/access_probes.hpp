#pragma once
// What the access-denied diagnostics find out about a path, through probes
// that tests replace: the entry's state, the right to delete it (or entries
// of its directory), and the processes holding it open. A probe never fails;
// a failed system call becomes its status text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system/file_system.hpp"

namespace patcher::patch::executor {

// Attribute bits as the diagnostics report them.
inline constexpr std::uint32_t kAttrReadonly = 0x1, kAttrHidden = 0x2, kAttrSystem = 0x4, kAttrDirectory = 0x10,
                               kAttrReparse = 0x400;

struct PathStateProbe {
  std::string state;  // "file", "directory", "symlink", "missing", "metadata_error"
  std::optional<bool> readonly;
  std::optional<std::uint32_t> attributes;
  std::optional<int> metadata_error;
};

struct DeleteAccessProbe {
  std::string status;  // "ok" or what failed
  std::optional<bool> granted;
  std::optional<std::uint32_t> mask;
};

struct LockerRecord {
  std::string app_name;
  std::string service_name;
  std::uint32_t pid = 0;
  std::uint32_t app_type = 0;
  std::uint32_t app_status = 0;
  bool restartable = false;
};

struct LockerProbe {
  std::string status;
  std::uint32_t reboot_reasons = 0;
  std::vector<LockerRecord> lockers;
};

class AccessProbes {
 public:
  virtual ~AccessProbes() = default;
  virtual PathStateProbe path_state(const std::filesystem::path& path) = 0;
  // The right to delete `path` itself (`delete_child` false) or entries of
  // the directory `path` (`delete_child` true). Never called with an empty path.
  virtual DeleteAccessProbe delete_access(const std::filesystem::path& path, bool delete_child) = 0;
  // Never called with an empty path.
  virtual LockerProbe lockers(const std::filesystem::path& path) = 0;
};

// Probes through the platform layer: entry metadata without following a
// link, write rights, and the processes holding the file (/proc). The file
// system must outlive the probes.
std::unique_ptr<AccessProbes> platform_access_probes(platform::FileSystem& fs);

}  // namespace patcher::patch::executor
