#include "patcher/patch/chunk_cache/file_io.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace patcher::patch::chunk_cache {
namespace {

// pread/pwrite take a signed offset; anything above it cannot be addressed.
bool addressable(std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

class SystemFileIo final : public FileIo {
 public:
  std::expected<std::size_t, int> read_at(int fd, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    if (!addressable(offset)) return std::unexpected(EINVAL);
    const ssize_t n = ::pread(fd, dest.data(), dest.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, int> write_at(int fd, std::span<const std::uint8_t> src, std::uint64_t offset) override {
    if (!addressable(offset)) return std::unexpected(EINVAL);
    const ssize_t n = ::pwrite(fd, src.data(), src.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  // RWF_NOWAIT makes the read fail with EAGAIN instead of waiting for the
  // device; kernels or file systems without it refuse the flag.
  std::size_t read_in_memory_at(int fd, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    if (!addressable(offset) || dest.empty()) return 0;
    iovec v{dest.data(), dest.size()};
    const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  std::expected<void, int> sync(int fd) override {
    if (::fsync(fd) != 0) return std::unexpected(errno);
    return {};
  }

  std::expected<void, int> allocate(int fd, std::uint64_t offset, std::uint64_t len) override {
    if (!addressable(offset) || len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
      return std::unexpected(EINVAL);
    int rc;
    do rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

std::shared_ptr<FileIo> system_file_io() { return std::make_shared<SystemFileIo>(); }

}  // namespace patcher::patch::chunk_cache
