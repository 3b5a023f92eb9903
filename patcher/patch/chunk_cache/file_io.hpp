#pragma once
// FileIo: the positional calls the chunk cache storage makes on its file.
// The storage goes through this interface so that tests can inject short
// transfers, failures and pauses; system_file_io() hands each call to the
// platform file unchanged. Implementations must be safe to call from
// several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/file_system/file_system.hpp"

namespace patcher::patch::chunk_cache {

using platform::IoResult;

class FileIo {
 public:
  virtual ~FileIo() = default;
  // One positional transfer; the count moved.
  virtual IoResult<std::size_t> read_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) = 0;
  virtual IoResult<std::size_t> write_at(platform::File& file, std::span<const std::uint8_t> src,
                                         std::uint64_t offset) = 0;
  virtual IoResult<void> sync(platform::File& file) = 0;
  // One positional read of bytes already in memory (platform::File's
  // read_in_memory_at): 0 when it cannot tell; it reports no errors.
  virtual std::size_t read_in_memory_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) {
    (void)file, (void)dest, (void)offset;
    return 0;
  }
  // Asks the file system to set aside [offset, offset + len) without
  // changing the file's length. Only a hint: where it is not supported
  // nothing happens.
  virtual IoResult<void> allocate(platform::File& file, std::uint64_t offset, std::uint64_t len) {
    (void)file, (void)offset, (void)len;
    return {};
  }
};

std::shared_ptr<FileIo> system_file_io();

}  // namespace patcher::patch::chunk_cache
