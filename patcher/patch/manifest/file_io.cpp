/*
 * Opens the path, refuses a directory, then reads pieces of up to 64 KiB at rising offsets until a
 * read returns nothing.
 */
#include "patcher/patch/manifest/file_io.hpp"

#include <cerrno>
#include <vector>

namespace patcher::patch::manifest_reader {

PatcherResult<ManifestBytes> read_file_bytes(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open(path, platform::OpenMode::ReadFollowingLink);
  if (!file) return std::unexpected(PatcherError::io(std::move(file.error())));
  auto status = (*file)->status();
  if (!status) return std::unexpected(PatcherError::io(std::move(status.error())));
  if (status->kind == platform::EntryKind::Directory) {
    return std::unexpected(PatcherError::io(IoError::from_errno(EISDIR)));
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // The reported size is only a reservation; a read of zero bytes ends the loop, so a file whose
  // size changed meanwhile is not cut at the old length.
  bytes->reserve(static_cast<std::size_t>(status->size));
  std::uint8_t buffer[1 << 16];
  for (std::uint64_t offset = 0;;) {
    auto n = (*file)->read_at(offset, buffer);
    if (!n) {
      // An interrupted read is retried at the same offset, since offset moves only after a
      // success.
      if (n.error().raw_os_error == EINTR) continue;
      return std::unexpected(PatcherError::io(std::move(n.error())));
    }
    if (*n == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + *n);
    offset += *n;
  }
  return ManifestBytes(std::move(bytes));
}

PatcherResult<ManifestBytes> read_file_bytes(const std::filesystem::path& path) {
  return read_file_bytes(platform::posix_file_system(), path);
}

}  // namespace patcher::patch::manifest_reader
