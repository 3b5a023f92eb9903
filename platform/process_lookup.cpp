/*
 * Turns a process id into a pidfd paired with the name of the executable. open_process takes the
 * descriptor first, then reads the name by number, then asks the descriptor whether the process
 * still lives; that order ties the name to the handle. A process that vanishes on the way gives an
 * empty result, and other failures give an error.
 */
#include "platform/process_lookup.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <utility>

namespace platform {

// Lets open_process reach the private constructor of ProcessHandle, which names this struct as its
// friend.
struct ProcessOpener {
  static ProcessHandle make(pid_t pid, int fd) { return ProcessHandle(pid, fd); }
};

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::expected<std::string, int> read_exe_name(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  const auto n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  // readlink writes no terminator, so its return value sets the length.
  target.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(target).filename().string();
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::is_alive() const {
  // A pidfd turns readable when its process ends, so a zero-timeout poll that reports nothing
  // means it still runs.
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r == 0;
}

int ProcessHandle::release() { return std::exchange(fd_, -1); }

std::expected<std::optional<FoundProcess>, runtime::IoError> open_process(std::uint32_t pid) {
  // Id 0 and ids beyond pid_t name no process of their own.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::optional<FoundProcess>{};
  const int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) {
    if (errno == ESRCH) return std::optional<FoundProcess>{};
    return std::unexpected(runtime::IoError::last_os_error());
  }
  auto handle = ProcessOpener::make(static_cast<pid_t>(pid), fd);
  auto name = read_exe_name(static_cast<pid_t>(pid));
  // Checked before the name's error, since a process that has just ended can also make the link
  // unreadable.
  if (!handle.is_alive()) return std::optional<FoundProcess>{};
  if (!name) {
    if (name.error() == ENOENT || name.error() == ESRCH) return std::optional<FoundProcess>{};
    return std::unexpected(runtime::IoError::from_errno(name.error()));
  }
  return std::optional<FoundProcess>{FoundProcess{std::move(handle), std::move(*name)}};
}

}  // namespace platform
