#pragma once
// Which processes hold a file open: every process with a descriptor on the
// same file (device and inode) under <proc>/<pid>/fd. Processes whose
// descriptors this process may not read are not seen; the caller learns
// only of the ones it can inspect.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system/file_system.hpp"

namespace platform {

struct FileHolder {
  std::uint32_t pid = 0;
  std::string name;  // the process's command name, empty when unreadable
  bool operator==(const FileHolder&) const = default;
};

// Holders in ascending pid order, each listed once. Fails when `path`
// cannot be examined or the process table cannot be listed.
IoResult<std::vector<FileHolder>> processes_holding_file(const std::filesystem::path& path,
                                                         const std::filesystem::path& proc_root = "/proc");

}  // namespace platform
