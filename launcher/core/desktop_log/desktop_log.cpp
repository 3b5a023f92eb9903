/*
 * Formats log messages and appends them to the desktop log, with no descriptor kept between calls.
 * append calls write_line, which calls path to create the folder and file, then opens the file
 * again for the single write. The clock and the error sink are injected, so time and failure
 * output can be replaced.
 */
#include "launcher/core/desktop_log/desktop_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/core/paths/launcher_paths.hpp"

namespace launcher::desktop_log {
namespace {

std::string os_message(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Keeps one message on one physical line: a message of "a", line feed, "b" comes out as a\nb with
// a visible backslash.
void escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::expected<int, std::string> open_append(const std::filesystem::path& path) {
  // O_CREAT makes a file deleted between two lines come back, and O_CLOEXEC keeps the descriptor
  // out of programs the launcher starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_message(errno));
  return fd;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point now, std::string_view scope, std::string_view message) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 is written as 0, so the field never carries a minus sign.
  std::string line = "[" + std::to_string(seconds < 0 ? 0 : seconds) + "] [";
  escape_into(line, scope);
  line += "] ";
  escape_into(line, message);
  line += '\n';
  return line;
}

DesktopLog::DesktopLog(const Environment& environment)
    : DesktopLog(
          environment, [] { return std::chrono::system_clock::now(); },
          [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }) {}

// Only a reference to the environment is kept, so it must outlive the log.
DesktopLog::DesktopLog(const Environment& environment, Clock clock, ErrorSink errors)
    : environment_(environment), clock_(std::move(clock)), errors_(std::move(errors)) {}

std::expected<std::filesystem::path, std::string> DesktopLog::path() const {
  const auto dir = paths::log_dir(environment_);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  auto file = dir / paths::kDesktopLogFileName;
  // Opening and closing the file both creates it and proves it can be written, before the path is
  // handed out.
  auto fd = open_append(file);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return file;
}

std::expected<void, std::string> DesktopLog::write_line(std::string_view scope, std::string_view message) const {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  auto fd = open_append(*file);
  if (!fd) return std::unexpected(fd.error());
  const auto line = format_line(clock_(), scope, message);
  // One write: with O_APPEND the kernel places the whole line at the end, so
  // lines from several threads or processes never mix.
  const auto n = ::write(*fd, line.data(), line.size());
  // errno is saved before close, which may overwrite it.
  const int err = n < 0 ? errno : 0;
  ::close(*fd);
  if (n < 0) return std::unexpected(os_message(err));
  // A partial write is reported, not continued: a second write could land after another process's
  // line.
  if (static_cast<std::size_t>(n) != line.size()) return std::unexpected(std::string("short write"));
  return {};
}

void DesktopLog::append(std::string_view scope, std::string_view message) const {
  if (auto written = write_line(scope, message); !written) report_failure(written.error());
}

void DesktopLog::report_failure(std::string_view error) const {
  errors_("[logging] Failed to write desktop log: " + std::string(error) + "\n");
}

}  // namespace launcher::desktop_log
