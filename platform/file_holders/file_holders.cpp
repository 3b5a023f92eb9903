/*
 * Finds the holders of a file by walking the process table. The target is identified once by
 * device and inode; then each directory named by a number has its descriptors compared with that
 * pair, and a match is recorded with the process's command name.
 */
#include "platform/file_holders/file_holders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace platform {
namespace {

std::optional<std::uint32_t> pid_of(const std::string& name) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a number that fits 32 bits: "self" fails at once, "12a" stops before
  // its end, and both are skipped.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::string command_name(const std::filesystem::path& process_dir) {
  std::ifstream in(process_dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A directory that cannot be opened, as when the process has just exited, counts as not holding
// the file. Inode numbers repeat across file systems, so the device must match too.
bool holds(const std::filesystem::path& fd_dir, dev_t dev, ino_t ino) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fd_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // stat follows the descriptor's link to the open file itself.
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

}  // namespace

IoResult<std::vector<FileHolder>> processes_holding_file(const std::filesystem::path& path,
                                                         const std::filesystem::path& proc_root) {
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return std::unexpected(IoError::last_os_error());

  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec), end;
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  std::vector<FileHolder> out;
  for (; !ec && it != end; it.increment(ec)) {
    auto pid = pid_of(it->path().filename().string());
    if (!pid) continue;
    if (holds(it->path() / "fd", target.st_dev, target.st_ino)) out.push_back({*pid, command_name(it->path())});
  }
  // Directory order is not promised to be numeric.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace platform
