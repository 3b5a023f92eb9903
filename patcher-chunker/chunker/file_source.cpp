/*
 * Reads a file through a descriptor that the source owns from open until its destructor; size and
 * read_at only use it, and failed system calls come back as Io errors.
 */
#include "patcher-chunker/chunker/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace patcher_chunker {

std::expected<PatchChunkerFileSource, PatchChunkerError> PatchChunkerFileSource::open(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PatchChunkerError::io(runtime::IoError::last_os_error()));
  return PatchChunkerFileSource(fd);
}

PatchChunkerFileSource::~PatchChunkerFileSource() {
  // A moved-from source holds -1 and has nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, PatchChunkerError> PatchChunkerFileSource::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(PatchChunkerError::io(runtime::IoError::last_os_error()));
  return std::uint64_t(st.st_size);
}

std::expected<void, PatchChunkerError> PatchChunkerFileSource::read_at(std::uint64_t offset,
                                                                       std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), off_t(offset));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(PatchChunkerError::io(runtime::IoError::last_os_error()));
    }
    if (n == 0) {
      return std::unexpected(
          PatchChunkerError::io(runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "Read exact at hit EOF")));
    }
    // pread may return less than asked: after 3000 of 4096 bytes, the next call wants 1096 at
    // offset + 3000.
    buffer = buffer.subspan(std::size_t(n));
    offset += std::uint64_t(n);
  }
  return {};
}

}  // namespace patcher_chunker
