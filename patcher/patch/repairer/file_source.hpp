#pragma once
// FileSystemSource: the chunker's source over a file the patcher opens
// through its FileSystem, read with positioned reads (no shared file
// position, so one file may feed several streams).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "patcher-chunker/chunker/source.hpp"
#include "platform/file_system/file_system.hpp"

namespace patcher::patch::repairer {

class FileSystemSource final : public patcher_chunker::PatchChunkerSource {
 public:
  // A symbolic link at the last component is followed.
  static std::expected<FileSystemSource, patcher_chunker::PatchChunkerError> open(platform::FileSystem& fs,
                                                                                  const std::filesystem::path& path);
  explicit FileSystemSource(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}

  std::expected<std::uint64_t, patcher_chunker::PatchChunkerError> size() const;
  std::expected<void, patcher_chunker::PatchChunkerError> read_at(std::uint64_t offset,
                                                                  std::span<std::uint8_t> buffer) override;

 private:
  std::unique_ptr<platform::File> file_;
};

}  // namespace patcher::patch::repairer
