#pragma once
// Starting a downloaded program the way the Windows shell does (a file, a
// verb, one parameter text, a working folder, a hidden window), then waiting
// for its end and its exit code.
//
// The program is started through the descriptor it was opened with
// (StartableFile), never by its path again: whoever checked the bytes read
// them through that descriptor, so a file swapped in the folder meanwhile is
// not what runs. On Windows the file is opened without write sharing and held
// until the process runs; on Linux the descriptor itself is executed
// (execveat with AT_EMPTY_PATH).
//
// Linux form of the rest: the parameter text is split by the Windows rules
// (command_line.hpp) into the argument vector; standard input, output and
// error are the null device (nothing shows, nothing blocks); the owner-execute
// bit is set on the file when it lacks it. The verb "runas" asks the
// elevation stand-in, the environment variable DUSKLINE_ELEVATION: absent or
// "accept" runs the program, "decline" fails as a declined prompt does
// (ERROR_CANCELLED). Exit codes are what the system keeps: 0 to 255 on Linux
// (a program killed by a signal reports 128 + the signal).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/environment.hpp"
#include "runtime/io_error.hpp"

namespace platform::process {

// The Windows error of a declined elevation prompt.
inline constexpr std::uint32_t kErrorCancelled = 1223;

inline constexpr std::string_view kElevationVariable = "DUSKLINE_ELEVATION";

// A program file held open for reading and starting.
class StartableFile {
 public:
  // Opens the file itself (a symbolic link at the last component is refused).
  static std::expected<StartableFile, runtime::IoError> open(const std::filesystem::path& path);
  StartableFile(StartableFile&& other) noexcept;
  StartableFile& operator=(StartableFile&& other) noexcept;
  StartableFile(const StartableFile&) = delete;
  StartableFile& operator=(const StartableFile&) = delete;
  ~StartableFile();

  // One positional read through the descriptor; 0 means end of file.
  std::expected<std::size_t, runtime::IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) const;
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  StartableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

struct ShellStartRequest {
  std::optional<std::string> verb;                        // "runas": elevated; none: the default verb
  std::optional<std::string> parameters;                  // none: no parameter text at all
  std::optional<std::filesystem::path> working_directory; // none: the agent's own
  bool hidden = true;
  // Where the elevation stand-in is read.
  EnvLookup environment = process_environment();
};

struct ShellStartError {
  enum class Kind { Cancelled, Io };
  Kind kind = Kind::Io;
  runtime::IoError io;  // for Io
};

// A started program; waiting reaps it. Dropping it unwaited leaves the
// program running (it is reaped by nobody until the agent ends).
class ShellProcess {
 public:
  ShellProcess(ShellProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ShellProcess& operator=(ShellProcess&& other) noexcept;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess() = default;

  pid_t pid() const { return pid_; }
  // Blocks until the program ends, without a time limit; its exit code.
  std::expected<std::uint32_t, runtime::IoError> wait();

 private:
  friend std::expected<ShellProcess, ShellStartError> shell_start(StartableFile& file, const ShellStartRequest& request);
  explicit ShellProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

std::expected<ShellProcess, ShellStartError> shell_start(StartableFile& file, const ShellStartRequest& request);

}  // namespace platform::process
