#pragma once
// Streaming zstd decompression of a manifest body: one or more frames,
// skippable frames allowed, read until the body is used up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::manifest_reader {

// An uninitialised growable byte buffer (the body can be tens of MiB; zero
// filling it first would cost a pass).
class BodyBuffer {
 public:
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend PatcherResult<BodyBuffer> decompress_body(std::span<const std::uint8_t>, std::uint32_t, std::uint64_t);
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  // Grows to `capacity`, keeping the bytes written so far; throws bad_alloc.
  void grow(std::size_t capacity);

  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Largest up-front reservation; bigger bodies grow while decompressing.
inline constexpr std::size_t kMaxInitialReserve = 64u << 20;

// `announced_size` is a reservation hint. `cap` (0: none) is the most the
// body may decompress to: a body whose frames go on past it is refused as
// soon as the output would exceed it, so a small file that unpacks to
// gigabytes never gets the memory.
PatcherResult<BodyBuffer> decompress_body(std::span<const std::uint8_t> compressed, std::uint32_t announced_size,
                                          std::uint64_t cap = 0);

// The body's first four bytes must be a zstd frame or a skippable frame.
PatcherResult<void> check_zstd_magic(std::span<const std::uint8_t> compressed);

}  // namespace patcher::patch::manifest_reader
