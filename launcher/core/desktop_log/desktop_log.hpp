#pragma once
// The desktop log: the launcher's one plain-text log file,
// <data folder>/Logs/Orvalinde Launcher.log, one line per message:
// "[<unix seconds>] [<scope>] <message>\n", with carriage returns and line
// feeds in scope and message written as "\r" and "\n". Each line is opened,
// written in one append-mode write and closed, so another program may read or
// delete the file at any time and concurrent lines never interleave. A failed
// write is reported on standard error and otherwise ignored.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/core/environment.hpp"

namespace launcher::desktop_log {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Where the "[logging] Failed to write desktop log: ..." lines go.
using ErrorSink = std::function<void(std::string_view line)>;

// The line as written, line feed included.
std::string format_line(std::chrono::system_clock::time_point now, std::string_view scope, std::string_view message);

class DesktopLog {
 public:
  // The real clock and standard error.
  explicit DesktopLog(const Environment& environment);
  DesktopLog(const Environment& environment, Clock clock, ErrorSink errors);

  // The file's path; the Logs folder and the file exist afterwards.
  std::expected<std::filesystem::path, std::string> path() const;

  // Appends one line; returns the operating system's message on failure.
  std::expected<void, std::string> write_line(std::string_view scope, std::string_view message) const;

  // Appends one line; a failure goes to the error sink.
  void append(std::string_view scope, std::string_view message) const;

  // The standard-error line for a failed write.
  void report_failure(std::string_view error) const;

 private:
  const Environment& environment_;
  Clock clock_;
  ErrorSink errors_;
};

}  // namespace launcher::desktop_log
