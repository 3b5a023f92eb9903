#pragma once
// A file source that reads ahead on a thread of its own: the kernel's copies
// out of the page cache then run beside the scan and the digests instead of
// on the thread that does them, which pays one copy out of a small ring that
// is still in the shared cache.
//
// The ring follows the reads: it starts behind the first one and stays ahead
// of the last position asked for. Reads that fall outside it (behind it, or
// further ahead than it reaches) are positioned reads of their own, so a
// reader that jumps gets the right bytes, only without the overlap. A failure
// of the thread (an I/O error, the end of the file) only ends the ring; the
// read that needs the bytes past it reads them itself and so fails exactly as
// PatchChunkerFileSource does, and no earlier.
//
// Windows can also be lent in place, which saves the reader its copy; a lend
// fails where and as a read of its bytes would.
//
// One thread at a time may read; the source may be dropped at any point.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "patcher-chunker/chunker/file_source.hpp"
#include "patcher-chunker/chunker/source.hpp"

namespace patcher_chunker {

struct ReadAheadSettings {
  // The ring holds `blocks` blocks of `block_len` bytes; the thread reads one
  // block per call and, once the ring is full, sleeps until `refill_blocks`
  // of them are free again, so it wakes once per that many blocks rather than
  // once per block. Waking it is what costs the reader most: 4 MiB refilled
  // 3 MiB at a time was faster than rings of 1-8 MiB refilled by halves (the
  // figures are in the chunker benchmark's notes).
  std::size_t block_len = 256 * 1024;
  std::size_t blocks = 16;
  std::size_t refill_blocks = 12;
};

class PatchChunkerReadAheadFileSource final : public PatchChunkerSource {
 public:
  static std::expected<PatchChunkerReadAheadFileSource, PatchChunkerError> open(const std::filesystem::path& path,
                                                                                ReadAheadSettings settings = {});
  explicit PatchChunkerReadAheadFileSource(PatchChunkerFileSource file, ReadAheadSettings settings = {});
  PatchChunkerReadAheadFileSource(PatchChunkerReadAheadFileSource&&) noexcept;
  PatchChunkerReadAheadFileSource& operator=(PatchChunkerReadAheadFileSource&&) = delete;
  // Stops the thread between two of its reads and waits for it.
  ~PatchChunkerReadAheadFileSource() override;

  std::expected<std::uint64_t, PatchChunkerError> size() const;
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  // Lends straight out of the ring (which is then mapped twice, so that any
  // window of it is contiguous), as far as leaves the thread a refill's room
  // ahead of the window; 0 where the ring could not be mapped so.
  std::size_t lend_limit() const override;
  std::expected<std::span<const std::uint8_t>, PatchChunkerError> lend(std::uint64_t offset,
                                                                        std::size_t len) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace patcher_chunker
