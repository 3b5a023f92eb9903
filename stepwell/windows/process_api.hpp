#pragma once
// Process calls in Windows terms: a snapshot of running processes with
// their executable names, and opened processes that can be waited for,
// asked for their image path and terminated.

#include "stepwell/windows/status.hpp"
#include "stepwell/windows/world.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace stepwell::windows {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_name;
};

struct ProcessSnapshot {
  std::vector<ProcessEntry> entries;
  std::uint32_t end_status = kNoMoreFiles;  // why the walk stopped
};

enum class WaitResult { signaled, timeout, failed };

// One opened process; closing it is destroying it.
class OpenedProcess {
 public:
  OpenedProcess() = default;
  virtual ~OpenedProcess() = default;
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;

  virtual WaitResult wait(std::uint32_t milliseconds, std::uint32_t& error) = 0;
  virtual Win<std::string> image_path() = 0;
  virtual Win<void> terminate(std::uint32_t exit_code) = 0;
};

class ProcessApi {
 public:
  ProcessApi() = default;
  virtual ~ProcessApi() = default;
  ProcessApi(const ProcessApi&) = delete;
  ProcessApi& operator=(const ProcessApi&) = delete;

  virtual Win<ProcessSnapshot> snapshot() = 0;
  // Opens for query and synchronisation, and termination when asked; a
  // process that no longer exists gives kInvalidParameter.
  virtual Win<std::unique_ptr<OpenedProcess>> open(std::uint32_t pid, bool terminate) = 0;
};

// Processes from /proc, opened through pidfds: the descriptor stays bound to
// the process it was opened for, so a reused id is never signalled. Image
// paths are given as Windows paths of the world's drives.
std::unique_ptr<ProcessApi> make_proc_processes(Drives drives);

}  // namespace stepwell::windows
