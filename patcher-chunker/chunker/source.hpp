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

  // Sources that hold their bytes in memory only for a while can lend them:
  // the longest window `lend` gives, or 0 for a source that never lends.
  virtual std::size_t lend_limit() const { return 0; }
  // The bytes [offset, offset + len) where they lie, without a copy, or the
  // error read_at would give for them. Each call gives back every byte before
  // its `offset`, and a lent byte stays valid and unchanged until it is given
  // back; so offsets may not go backwards, and `len` is at most lend_limit().
  virtual std::expected<std::span<const std::uint8_t>, PatchChunkerError> lend(std::uint64_t offset,
                                                                                std::size_t len) {
    (void)offset;
    (void)len;
    return std::unexpected(PatchChunkerError::invalid_state("This source does not lend its bytes"));
  }
};

}  // namespace patcher_chunker
