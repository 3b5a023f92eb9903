#pragma once
// A source over an open file, read with positioned reads (no shared file
// position, so one file may feed several streams).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "patcher-chunker/chunker/source.hpp"

namespace patcher_chunker {

class PatchChunkerFileSource final : public PatchChunkerSource {
 public:
  static std::expected<PatchChunkerFileSource, PatchChunkerError> open(const std::filesystem::path& path);
  PatchChunkerFileSource(PatchChunkerFileSource&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PatchChunkerFileSource& operator=(PatchChunkerFileSource&&) = delete;
  ~PatchChunkerFileSource() override;

  std::expected<std::uint64_t, PatchChunkerError> size() const;
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

 private:
  explicit PatchChunkerFileSource(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace patcher_chunker
