/*
 * Publishes the API's address as a small JSON file for another process to read. write_url_file
 * prepares the folder, fills and syncs a temporary file, then renames it into place. If the write
 * or the rename fails, the temporary file is unlinked and the error returned.
 */
#include "duskline/server/url_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process_text.hpp"
#include "runtime/io_error.hpp"

namespace duskline::server {
namespace {

runtime::Error os_error(int err, std::string context) {
  return runtime::Error("io_error", runtime::IoError::from_errno(err).to_string()).with_context(std::move(context));
}

std::string shown(const std::filesystem::path& p) { return platform::utf8_lossy(p.string()); }

// write() may take fewer bytes than offered, so the loop goes on from `done`: if 25 of 40 bytes
// are taken, the next call offers 15. EINTR is retried; another error returns false with errno
// left for the caller.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string url_file_content(const std::string& api_base_url) {
  return nlohmann::json{{"api_base_url", api_base_url}}.dump();
}

runtime::Result<void> write_url_file(const std::filesystem::path& path, const std::string& content) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value(), "creating URL file parent dir " + shown(parent)));
  }
  const auto context = "writing URL file " + shown(path);
  std::mt19937_64 rng(std::random_device{}());
  // Kept in the target's folder because rename() cannot cross file systems.
  const auto temp = std::filesystem::path(path.string() + fmt::format(".{:016x}.tmp", rng()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno, context));
  const bool written = write_all(fd, content) && ::fsync(fd) == 0;
  // Saved at once, because close() and unlink() may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(write_errno, context));
  }
  // rename() replaces a link at the target itself, never what it points to.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err, context));
  }
  return {};
}

}  // namespace duskline::server
