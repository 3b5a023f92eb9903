#include "patcher/patch/manifest/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace patcher::patch::manifest_reader {

PatcherResult<ManifestBytes> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PatcherError::io(IoError::last_os_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(PatcherError::io(IoError::from_errno(err)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(PatcherError::io(IoError::from_errno(EISDIR)));
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(PatcherError::io(IoError::from_errno(err)));
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  ::close(fd);
  return ManifestBytes(std::move(bytes));
}

}  // namespace patcher::patch::manifest_reader
