#pragma once
// Volumes: the mounted file systems that can hold an install, with their
// size, and the resolution of a path to its final absolute form.
//
// The list comes from /proc/self/mountinfo, in its order; network file
// systems (nfs*, cifs, smb3, fuse.sshfs), optical ones (iso9660, udf), RAM
// ones (tmpfs, ramfs, devtmpfs) and the kernel's pseudo file systems are
// skipped, like removable and fixed drives are kept and the rest skipped on
// Windows. Sizes come from statvfs: total f_blocks, free f_bfree (all the
// free space, not the share an unprivileged user may fill), both times the
// fragment size; a mount whose statvfs fails keeps 0 for both.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform::volumes {

struct MountEntry {
  std::string mount_point;  // unescaped
  std::string fs_type;      // with its subtype ("fuse.sshfs")
};

// The mount lines of a mountinfo text, in order; lines it cannot read are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

enum class FsKind { Local, Network, Optical, Ram, Pseudo };
FsKind classify_fs_type(std::string_view fs_type);

struct Volume {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// The local volumes now, built afresh on every call (blocks).
std::vector<Volume> list_volumes();
// The same over given mount lines (the sizes from statvfs).
std::vector<Volume> volumes_of(const std::vector<MountEntry>& mounts);

// realpath: absolute, links followed, the path must exist.
std::expected<std::filesystem::path, runtime::IoError> resolve_path(const std::filesystem::path& path);

}  // namespace platform::volumes
