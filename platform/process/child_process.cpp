/*
 * Starts a program with posix_spawn and follows it through a pidfd, a descriptor that stands for
 * that one process. spawn sets up pipes, descriptors, directory and environment, then hands the
 * parent's pipe ends and the pidfd to a Child, which closes them when destroyed but neither kills
 * nor waits for the process. try_wait collects the exit status and stores it in status_; wait_for
 * polls through it, and kill consults the stored status first.
 */
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace platform::process {
namespace {

constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::expected<std::pair<int, int>, runtime::IoError> make_pipe() {
  int fds[2];
  // The read end comes first. Close-on-exec keeps both ends out of the new program except where a
  // dup2 action copies one; a child that kept the write end of its own stdin would not see end of
  // file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(runtime::IoError::last_os_error());
  return std::pair{fds[0], fds[1]};
}

std::expected<Child, runtime::IoError> spawn(const SpawnOptions& options) {
  std::optional<std::pair<int, int>> in_pipe;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = *p;
  }
  std::optional<std::pair<int, int>> out_pipe;
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) {
      if (in_pipe) {
        ::close(in_pipe->first);
        ::close(in_pipe->second);
      }
      return std::unexpected(p.error());
    }
    out_pipe = *p;
  }
  auto close_pipe = [&] {
    for (auto& p : {in_pipe, out_pipe}) {
      if (p) {
        ::close(p->first);
        ::close(p->second);
      }
    }
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe->first, 0);
  } else {
    // Without a pipe the child reads end of file at once rather than sharing the parent's stdin.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_pipe) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe->second, 1);
  } else if (options.null_stdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.null_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  if (options.inherit_fd) {
    // dup2 onto itself clears close-on-exec in the child only.
    posix_spawn_file_actions_adddup2(&actions, *options.inherit_fd, *options.inherit_fd);
  }
  std::vector<std::string> argv_text{options.program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv holds pointers into argv_text, so that vector must not change until posix_spawn has
  // returned. The same goes for envp and env_text below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env_map;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal runs before the additions, so a name in both lists ends up set to its extra value.
  for (const auto& name : options.removed_environment) env_map.erase(name);
  for (const auto& [name, value] : options.extra_environment) env_map[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env_map) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.new_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of reporting it through errno.
  if (rc != 0) {
    close_pipe();
    return std::unexpected(runtime::IoError::from_errno(rc));
  }
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Taken before the cleanup calls, which may overwrite errno. The child is killed and reaped
    // because no Child will exist to follow it.
    const auto err = runtime::IoError::last_os_error();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_pipe();
    return std::unexpected(err);
  }
  int stdin_write = -1;
  if (in_pipe) {
    ::close(in_pipe->first);
    stdin_write = in_pipe->second;
  }
  int stdout_read = -1;
  // The parent has to drop its copy of the write end, or reading the child's output would not
  // reach end of file after the child exits.
  if (out_pipe) {
    ::close(out_pipe->second);
    stdout_read = out_pipe->first;
  }
  return Child(pid, pidfd, stdin_write, stdout_read);
}

// The -1 left in the source makes its destructor close nothing, so a descriptor keeps one owner.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { close_all(); }

void Child::close_all() {
  close_stdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::expected<std::optional<int>, runtime::IoError> Child::try_wait() {
  // Once collected, the process cannot be waited for again, so later calls answer from the stored
  // status.
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(kPidfdIdType, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    return std::unexpected(runtime::IoError::last_os_error());
  }
  // With WNOHANG, waitid succeeds and leaves si_pid at 0 while the process is still running.
  if (info.si_pid == 0) return std::optional<int>();
  // A process ended by a signal gets 128 plus the signal number, as in shells: SIGKILL, 9, gives
  // 137.
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return status_;
}

std::expected<std::optional<int>, runtime::IoError> Child::wait_for(std::chrono::milliseconds limit,
                                                                    std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = try_wait();
    // Stops on an error or a known status. The second test asks whether a status is there, not
    // whether it is nonzero, so exit code 0 counts. Polling before the deadline check means a
    // limit of zero still looks once.
    if (!status || *status) return status;
    if (std::chrono::steady_clock::now() >= until) return std::optional<int>();
    std::this_thread::sleep_for(step);
  }
}

std::expected<void, runtime::IoError> Child::kill() {
  if (status_) return {};
  // ESRCH means the process has already ended, which counts as success. Nothing is waited for
  // here, so try_wait still has to collect the status.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(runtime::IoError::last_os_error());
  }
  return {};
}

}  // namespace platform::process
