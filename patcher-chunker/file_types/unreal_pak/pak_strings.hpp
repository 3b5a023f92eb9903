#pragma once
// A bounds-checked cursor over index bytes and the index's length-prefixed
// strings. Every read fails instead of reaching past the bytes it was given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "patcher-chunker/file_types/piece_stream.hpp"

namespace patcher_chunker::file_types::unreal_pak {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t left() const { return bytes_.size() - at_; }
  [[nodiscard]] bool skip(std::uint64_t n) {
    if (left() < n) return false;
    at_ += std::size_t(n);
    return true;
  }
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (left() < n) return std::nullopt;
    auto out = bytes_.subspan(at_, std::size_t(n));
    at_ += std::size_t(n);
    return out;
  }
  // The next n bytes as a cursor of their own; the caller has checked they are there.
  Cursor split(std::uint64_t n) { return Cursor(*take(n)); }

  std::optional<std::uint8_t> u8() { return number<std::uint8_t>(); }
  std::optional<std::uint32_t> u32() { return number<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return number<std::uint64_t>(); }
  std::optional<std::uint64_t> u32_as_u64() {
    auto v = u32();
    return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
  }

 private:
  template <class T>
  std::optional<T> number() {
    auto bytes = take(sizeof(T));
    if (!bytes) return std::nullopt;
    return load_le<T>(*bytes, 0);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A signed 32-bit length, then that many bytes (UTF-8, invalid sequences
// replaced by U+FFFD) or, when negative, that many UTF-16 units (decoded
// strictly); the text stops at the first zero. The cursor moves past the
// whole stored length. Nothing when the bytes are not there or the UTF-16 is
// invalid.
std::optional<std::string> read_pak_string(Cursor& cursor);

// Lossy UTF-8: each maximal ill-formed subpart becomes one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace patcher_chunker::file_types::unreal_pak
