/*
 * Starts an already opened program file as a child process and waits for its exit code.
 * StartableFile owns the descriptor through which the bytes are read and which is then executed;
 * shell_start settles the elevation verb, makes the file executable, builds the argument vector
 * and forks. A close-on-exec pipe carries the child's setup error back, so a failed chdir or exec
 * comes out of shell_start as an error and not as an exit code. The returned ShellProcess holds
 * the process id that wait() reaps.
 */
#include "platform/process/shell_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/process/command_line.hpp"

extern char** environ;

namespace platform::process {
namespace {

using runtime::IoError;

ShellStartError io_failure(int err) { return ShellStartError{ShellStartError::Kind::Io, IoError::from_errno(err)}; }

// Writes the whole buffer, retrying on interruption; for the child's report.
void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<StartableFile, IoError> StartableFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  // fstat asked the open descriptor, not the path, so the check covers the same file that is read
  // and executed later.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::custom(runtime::IoErrorKind::InvalidInput, "not a regular file: " + path.string()));
  }
  return StartableFile(fd, path);
}

StartableFile::StartableFile(StartableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StartableFile& StartableFile::operator=(StartableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StartableFile::~StartableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> StartableFile::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) const {
  for (;;) {
    // pread leaves the descriptor's file offset alone, and it may return fewer bytes than dest
    // holds.
    const ssize_t n = ::pread(fd_, dest.data(), dest.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

ShellProcess& ShellProcess::operator=(ShellProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

std::expected<std::uint32_t, IoError> ShellProcess::wait() {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) break;
    if (got < 0 && errno == EINTR) continue;
    return std::unexpected(IoError::last_os_error());
  }
  pid_ = -1;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(status);
}

std::expected<ShellProcess, ShellStartError> shell_start(StartableFile& file, const ShellStartRequest& request) {
  if (request.verb && *request.verb == "runas") {
    // An empty lookup function counts as an unset variable, and an empty value as acceptance. Any
    // other word is refused before the file's mode is touched.
    const auto answer = request.environment ? request.environment(kElevationVariable) : std::nullopt;
    if (answer && *answer == "decline") return std::unexpected(ShellStartError{ShellStartError::Kind::Cancelled, {}});
    if (answer && !answer->empty() && *answer != "accept")
      return std::unexpected(ShellStartError{
          ShellStartError::Kind::Io,
          IoError::custom(runtime::IoErrorKind::InvalidInput,
                          std::string(kElevationVariable) + " must be \"accept\" or \"decline\", not \"" + *answer + "\"")});
  }
  // The descriptor is executed, so the file needs its execute right; the
  // agent wrote it without one.
  struct stat st {};
  if (::fstat(file.descriptor(), &st) != 0) return std::unexpected(io_failure(errno));
  // Mode 0644 becomes 0744: the mask drops the file type bits and keeps the permissions already
  // there.
  if ((st.st_mode & S_IXUSR) == 0 && ::fchmod(file.descriptor(), (st.st_mode & 07777) | S_IXUSR) != 0)
    return std::unexpected(io_failure(errno));

  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls may run.
  const std::string program = file.path().string();
  std::vector<std::string> args{program};
  if (request.parameters)
    for (auto& a : split_windows_arguments(*request.parameters)) args.push_back(std::move(a));
  std::vector<char*> argv;
  // The pointers are taken only once args is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string directory = request.working_directory ? request.working_directory->string() : std::string();

  int report[2];
  // A successful execveat closes the child's write end, so the parent then reads 0 bytes; a
  // failure arrives as one int.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(io_failure(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(io_failure(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    // Changing folder in the child leaves this process's own working directory as it was.
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) err = errno;
    if (err == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) {
        err = errno;
      } else {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // A null_fd of 0, 1 or 2 is itself one of the standard descriptors and must stay open.
        if (null_fd > 2) ::close(null_fd);
        ::execveat(file.descriptor(), "", argv.data(), environ, AT_EMPTY_PATH);
        // execveat returns only when it failed.
        err = errno;
      }
    }
    // After the report, _exit ends the child without running the exit handlers or flushing the
    // stdio buffers copied by the fork.
    write_all(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end had to be closed before this read, or the pipe would never reach its
  // end.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole error number means the program never ran. The child is reaped here because no
  // ShellProcess is returned to do it.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(io_failure(child_error));
  }
  return ShellProcess(pid);
}

}  // namespace platform::process
