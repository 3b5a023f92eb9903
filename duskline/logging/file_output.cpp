#include "duskline/logging/file_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace duskline::logging {
namespace {
// Large batches go out before flush() so memory stays bounded.
constexpr std::size_t kFlushAt = 64 * 1024;
}  // namespace

runtime::Result<std::unique_ptr<FileOutput>> FileOutput::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(runtime::Error("io_error", std::strerror(errno)).with_context("opening log file " + path.string()));
  }
  return std::unique_ptr<FileOutput>(new FileOutput(fd));
}

FileOutput::~FileOutput() {
  flush();
  ::close(fd_);
}

void FileOutput::write(std::string_view entry) {
  pending_ += entry;
  if (pending_.size() >= kFlushAt) flush();
}

void FileOutput::flush() {
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const auto n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed write loses what is left of this batch
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
}

}  // namespace duskline::logging
