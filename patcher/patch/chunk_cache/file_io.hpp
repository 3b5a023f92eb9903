#pragma once
// FileIo: the positional system calls the chunk cache storage makes. The
// storage goes through this interface so that tests can inject short
// transfers, failures and pauses; system_file_io() is the real thing.
// Implementations must be safe to call from several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace patcher::patch::chunk_cache {

class FileIo {
 public:
  virtual ~FileIo() = default;
  // One positional transfer; the count moved, or the errno value.
  virtual std::expected<std::size_t, int> read_at(int fd, std::span<std::uint8_t> dest, std::uint64_t offset) = 0;
  virtual std::expected<std::size_t, int> write_at(int fd, std::span<const std::uint8_t> src, std::uint64_t offset) = 0;
  virtual std::expected<void, int> sync(int fd) = 0;
  // One positional read that takes only bytes already in memory and never
  // waits for the device: the count moved, 0 when the first bytes are not in
  // memory or the system cannot tell. It reports no errors: whatever it did
  // not read is left to read_at, which does.
  virtual std::size_t read_in_memory_at(int fd, std::span<std::uint8_t> dest, std::uint64_t offset) {
    (void)fd, (void)dest, (void)offset;
    return 0;
  }
  // Asks the file system to set aside [offset, offset + len) without
  // changing the file's length, so that later writes there need no block
  // allocation. Only a hint: where it is not supported nothing happens.
  virtual std::expected<void, int> allocate(int fd, std::uint64_t offset, std::uint64_t len) {
    (void)fd, (void)offset, (void)len;
    return {};
  }
};

std::shared_ptr<FileIo> system_file_io();

}  // namespace patcher::patch::chunk_cache
