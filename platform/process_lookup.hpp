#pragma once
// Looking a process up by its id, reading its image name and holding on to
// it. A ProcessHandle is a pidfd: it refers to one process for its whole
// life, so a later process that reuses the id is never mistaken for it.
//
// open_process() opens the handle first and reads the image name through
// /proc/<pid>/exe afterwards, then checks that the handle's process is still
// alive; so the name always belongs to the process the handle refers to.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "runtime/io_error.hpp"

namespace platform {

// Owns one pidfd. Move-only; closes the descriptor when it ends.
class ProcessHandle {
 public:
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // Readable once the process has ended (for poll or an asynchronous wait).
  int fd() const { return fd_; }
  // True while the process has not ended.
  bool is_alive() const;
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  friend struct ProcessOpener;
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  int fd_ = -1;
};

struct FoundProcess {
  ProcessHandle handle;
  // The executable's file name without folders, as the operating system
  // reports it (bytes; not necessarily UTF-8).
  std::string image_name;
};

// The process with that id, or nothing when there is none (or it ended while
// being looked at). An error when the system cannot answer: no pidfd support,
// or the image name cannot be read (no access to /proc/<pid>/exe).
std::expected<std::optional<FoundProcess>, runtime::IoError> open_process(std::uint32_t pid);

}  // namespace platform
