/*
 * Turns the kernel's mount table into a list of local volumes with their sizes, and resolves paths
 * to their final form. The text of /proc/self/mountinfo is cut into lines and fields, each usable
 * line becomes a mount entry, and entries whose type classifies as Local are measured with
 * statvfs. Parsing and measuring are separate steps, so either can be run on given input without
 * reading the live table.
 */
#include "platform/volumes/volumes.hpp"

#include <sys/statvfs.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::volumes {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash. For \040 the digits give 0, 32 and 0, so a space
    // is written and four characters are consumed. Anything that is not three octal digits is
    // copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The parts are views into the line, so the underlying text must outlive them. Runs of spaces
// yield no empty parts.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto end = line.find(' ', pos);
    const auto part = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The kernel's views of itself: nothing can be installed there.
constexpr std::array<std::string_view, 21> kPseudo = {
    "proc",    "sysfs",     "devpts",   "cgroup",     "cgroup2", "securityfs", "debugfs",
    "tracefs", "pstore",    "bpf",      "mqueue",     "hugetlbfs", "configfs", "fusectl",
    "autofs",  "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs", "nfsd"};

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    const auto line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Advanced before the line is examined, so skipping a bad line still moves on.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto fields = split_spaces(line);
    // Six fixed fields come first, then zero or more optional ones, so the type is found from the
    // dash. With no optional field the dash is at 6 and the type at 7; with one, such as shared:1,
    // they are at 7 and 8.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    // Unescaped only after splitting, or a space in a mount point would break it into two fields.
    out.push_back(MountEntry{unescape(fields[4]), unescape(fields[dash + 1])});
  }
  return out;
}

FsKind classify_fs_type(std::string_view t) {
  if (t.starts_with("nfs") || t == "cifs" || t == "smb3" || t == "fuse.sshfs")
    return FsKind::Network;
  if (t == "iso9660" || t == "udf") return FsKind::Optical;
  if (t == "tmpfs" || t == "ramfs" || t == "devtmpfs") return FsKind::Ram;
  for (const auto p : kPseudo)
    if (t == p) return FsKind::Pseudo;
  // Types no check names, such as ext4 or overlay, count as Local.
  return FsKind::Local;
}

std::vector<Volume> volumes_of(const std::vector<MountEntry>& mounts) {
  std::vector<Volume> out;
  for (const auto& m : mounts) {
    // Filtered before statvfs, which can hang on an unreachable network mount.
    if (classify_fs_type(m.fs_type) != FsKind::Local) continue;
    Volume v{m.mount_point, 0, 0};
    struct statvfs s {};
    if (::statvfs(m.mount_point.c_str(), &s) == 0) {
      // Block counts are in fragment units; the block size is used only when the fragment size is
      // reported as 0. For example, 1000 blocks of 4096 give 4096000 bytes.
      const std::uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
      v.total_bytes = static_cast<std::uint64_t>(s.f_blocks) * unit;
      v.free_bytes = static_cast<std::uint64_t>(s.f_bfree) * unit;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Volume> list_volumes() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  // If the file cannot be opened the text stays empty, and so does the list.
  text << in.rdbuf();
  return volumes_of(parse_mountinfo(text.str()));
}

std::expected<std::filesystem::path, runtime::IoError> resolve_path(const std::filesystem::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(runtime::IoError::last_os_error());
  return std::filesystem::path(buf);
}

}  // namespace platform::volumes
