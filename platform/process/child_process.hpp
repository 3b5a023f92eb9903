#pragma once
// Starting a program as a child and following it to its end: posix_spawn with
// chosen standard handles, an optional pipe on its standard input whose write
// end only this process holds (close-on-exec, so no other child inherits it),
// extra environment variables, and a pidfd that refers to this one child for
// its whole life. The child is reaped through the pidfd.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform::process {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program path
  // NAME=value entries added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // Names of this process's environment the child does not get.
  std::vector<std::string> removed_environment;
  bool pipe_stdin = false;        // else the null device
  bool pipe_stdout = false;       // a pipe whose read end stdout_fd() gives
  bool null_stdout = true;        // else inherited (when not piped)
  bool null_stderr = true;        // else inherited
  // A descriptor of ours handed to the child under the same number.
  std::optional<int> inherit_fd;
  // The child leads a session of its own, so a signal to our process group
  // (a terminal closing, a job-control stop) does not reach it.
  bool new_session = false;
  // The child's working directory; none: ours.
  std::optional<std::filesystem::path> working_directory;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the descriptors; neither waits nor kills.
  ~Child();

  pid_t pid() const { return pid_; }
  // The write end of the child's standard input, -1 when none or closed.
  int stdin_fd() const { return stdin_fd_; }
  // The read end of the child's standard output, -1 when not piped.
  int stdout_fd() const { return stdout_fd_; }
  // The pidfd: readable once the child has ended (for an asynchronous wait
  // before try_wait reaps it); owned by this object.
  int pidfd() const { return pidfd_; }
  void close_stdin();

  // The exit status once the child has ended (reaping it), nothing while it
  // runs. A killed child reports 128 + the signal.
  std::expected<std::optional<int>, runtime::IoError> try_wait();
  // Polls every `step` until the child ends or `limit` passes.
  std::expected<std::optional<int>, runtime::IoError> wait_for(std::chrono::milliseconds limit,
                                                              std::chrono::milliseconds step = std::chrono::milliseconds(10));
  // SIGKILL.
  std::expected<void, runtime::IoError> kill();

 private:
  friend std::expected<Child, runtime::IoError> spawn(const SpawnOptions& options);
  Child(pid_t pid, int pidfd, int stdin_fd, int stdout_fd)
      : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}
  void close_all();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

std::expected<Child, runtime::IoError> spawn(const SpawnOptions& options);

// A pipe whose two ends are close-on-exec: {read, write}.
std::expected<std::pair<int, int>, runtime::IoError> make_pipe();

}  // namespace platform::process
