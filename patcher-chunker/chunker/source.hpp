#pragma once
// The one way the chunker reads: fill a whole buffer from an absolute offset
// (or, for bytes already in memory, look at them in place).
// Sources are borrowed; a stream never owns the source it reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "patcher-chunker/chunker/error.hpp"

namespace patcher_chunker {

class PatchChunkerSource {
 public:
  virtual ~PatchChunkerSource() = default;
  // Fills all of `buffer` from `offset` or fails; there is no partial success.
  virtual std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // All of the source's bytes when they already lie in memory and stay
  // unchanged while a stream reads them, else empty. The generic chunker then
  // scans and hashes them where they lie instead of copying them in.
  virtual std::span<const std::uint8_t> in_memory() const { return {}; }
};

}  // namespace patcher_chunker
