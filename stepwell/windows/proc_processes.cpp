/*
 * Answers the process interface from Linux. A snapshot walks the numeric entries of /proc, and
 * opening an id yields a pidfd wrapper that waits with poll and signals with pidfd_send_signal.
 * The image path still comes from /proc by id, so the wrapper checks it against the descriptor
 * before returning it. Opened processes refer to the drive table of the object that opened them,
 * so that object must outlive them.
 */
#include "stepwell/windows/process_api.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace stepwell::windows {
namespace {

std::optional<std::string> read_exe(std::uint32_t pid, std::error_code* failure = nullptr) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) {
    if (failure) *failure = ec;
    return std::nullopt;
  }
  std::string s = target.string();
  constexpr std::string_view deleted = " (deleted)";
  // Linux adds this suffix to the link target once the file of a running image is unlinked;
  // "/x/a.exe (deleted)" becomes "/x/a.exe", so the process still matches by name and path.
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

class PidfdProcess final : public OpenedProcess {
 public:
  PidfdProcess(int fd, std::uint32_t pid, const Drives& drives) : fd_(fd), pid_(pid), drives_(drives) {}
  ~PidfdProcess() override { ::close(fd_); }

  WaitResult wait(std::uint32_t ms, std::uint32_t& error) override {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(ms));
      // A pidfd turns readable when its process exits; with ms of 0 this is a check that does not
      // block.
      if (r > 0) return WaitResult::signaled;
      if (r == 0) return WaitResult::timeout;
      if (errno == EINTR) continue;
      error = from_errno(errno);
      return WaitResult::failed;
    }
  }

  Win<std::string> image_path() override {
    std::error_code failure;
    auto exe = read_exe(pid_, &failure);
    // An exiting process loses its image (ENOENT) a moment before its pidfd
    // reports the exit; wait for that moment so the caller sees a process
    // that ended, not one it may not inspect.
    if (!exe && failure == std::errc::no_such_file_or_directory) {
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
      }
    }
    // The id is read through /proc; the pidfd tells whether it is still ours.
    if (!exe || ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) != 0) return win_error(kAccessDenied);
    auto windows = drives_.windows_path_of(*exe);
    return windows ? *windows : *exe;
  }

  // SIGKILL carries no exit code, so the argument is dropped. Success means only that the signal
  // was sent; the caller still has to wait for the exit.
  Win<void> terminate(std::uint32_t) override {
    if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return win_error(from_errno(errno));
    return {};
  }

 private:
  int fd_;
  std::uint32_t pid_;
  const Drives& drives_;
};

class ProcProcesses final : public ProcessApi {
 public:
  explicit ProcProcesses(Drives drives) : drives_(std::move(drives)) {}

  Win<ProcessSnapshot> snapshot() override {
    DIR* dir = ::opendir("/proc");
    if (!dir) return win_error(from_errno(errno));
    ProcessSnapshot snap;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      auto exe = read_exe(static_cast<std::uint32_t>(pid));
      if (!exe) continue;  // kernel threads and processes that just ended
      snap.entries.push_back({static_cast<std::uint32_t>(pid), std::filesystem::path(*exe).filename().string()});
    }
    ::closedir(dir);
    return snap;
  }

  Win<std::unique_ptr<OpenedProcess>> open(std::uint32_t pid, bool terminate) override {
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return win_error(errno == ESRCH ? kInvalidParameter : from_errno(errno));
    // Tests the right to signal now, so that a refusal shows at open. Only EPERM refuses: a
    // process that exited meanwhile still gets a handle, whose wait reports the exit.
    if (terminate && ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), 0, nullptr, 0) != 0 && errno == EPERM) {
      ::close(static_cast<int>(fd));
      return win_error(kAccessDenied);
    }
    return std::unique_ptr<OpenedProcess>(new PidfdProcess(static_cast<int>(fd), pid, drives_));
  }

 private:
  Drives drives_;
};

}  // namespace

std::unique_ptr<ProcessApi> make_proc_processes(Drives drives) { return std::make_unique<ProcProcesses>(std::move(drives)); }

}  // namespace stepwell::windows
