/*
 * Passes the chunk cache storage's calls on to the platform file. Transfers swap their arguments
 * on the way: the buffer comes first here, the offset first there. The class has no fields, so
 * threads sharing one object share no state of its own.
 */
#include "patcher/patch/chunk_cache/file_io.hpp"

namespace patcher::patch::chunk_cache {
namespace {

class SystemFileIo final : public FileIo {
 public:
  IoResult<std::size_t> read_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    return file.read_at(offset, dest);
  }
  IoResult<std::size_t> write_at(platform::File& file, std::span<const std::uint8_t> src,
                                 std::uint64_t offset) override {
    return file.write_at(offset, src);
  }
  // Without this override the base returns 0, and read_into would send each non-empty read to the
  // pool.
  std::size_t read_in_memory_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    return file.read_in_memory_at(offset, dest);
  }
  IoResult<void> sync(platform::File& file) override { return file.sync(); }
  IoResult<void> allocate(platform::File& file, std::uint64_t offset, std::uint64_t len) override {
    return file.reserve(offset, len);
  }
};

}  // namespace

std::shared_ptr<FileIo> system_file_io() { return std::make_shared<SystemFileIo>(); }

}  // namespace patcher::patch::chunk_cache
