/*
 * Gives the chunker exact reads at an offset over one opened file and turns platform errors into
 * its Io error. The object returned by open owns the file.
 */
#include "patcher/patch/repairer/file_source.hpp"

#include <cerrno>

namespace patcher::patch::repairer {

using patcher_chunker::PatchChunkerError;

std::expected<FileSystemSource, PatchChunkerError> FileSystemSource::open(platform::FileSystem& fs,
                                                                          const std::filesystem::path& path) {
  auto file = fs.open(path, platform::OpenMode::ReadFollowingLink);
  if (!file) return std::unexpected(PatchChunkerError::io(std::move(file.error())));
  return FileSystemSource(std::move(*file));
}

std::expected<std::uint64_t, PatchChunkerError> FileSystemSource::size() const {
  auto len = file_->len();
  if (!len) return std::unexpected(PatchChunkerError::io(std::move(len.error())));
  return *len;
}

// Fills the whole buffer or fails. If 100 bytes are wanted at offset 10 and the first read gives
// 60, the next asks for 40 at offset 70.
std::expected<void, PatchChunkerError> FileSystemSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = file_->read_at(offset, buffer);
    if (!n) {
      if (n.error().raw_os_error == EINTR) continue;
      return std::unexpected(PatchChunkerError::io(std::move(n.error())));
    }
    // The buffer is not empty here, so zero bytes means end of file; going on would loop forever.
    if (*n == 0) {
      return std::unexpected(
          PatchChunkerError::io(runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "Read exact at hit EOF")));
    }
    buffer = buffer.subspan(*n);
    offset += *n;
  }
  return {};
}

}  // namespace patcher::patch::repairer
