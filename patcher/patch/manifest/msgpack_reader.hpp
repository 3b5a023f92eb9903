#pragma once
// A MessagePack pull reader over one borrowed byte buffer. It reads markers,
// every integer encoding, strings, binary values, and skips whole values of
// any type. Failures are recorded once as a message (the first one wins) and
// every reading call then returns false; the caller stops at the first false.
//
// The buffer must outlive the reader. Not thread-safe; one reader per decode.

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <limits>
#include <type_traits>

namespace patcher::patch::manifest_codec {

// A MessagePack integer as encoded: unsigned encodings (positive fixint,
// uint 8..64) and signed encodings (negative fixint, int 8..64) are kept
// apart, because a map key must use an unsigned one.
struct MsgpackInt {
  bool signed_encoding = false;
  std::uint64_t u = 0;  // valid when !signed_encoding
  std::int64_t s = 0;   // valid when signed_encoding

  template <class T>
  bool fits(T& out) const;
  std::string describe() const;  // "integer `5`"
};

class MsgpackReader {
 public:
  static constexpr int kMaxDepth = 1023;

  MsgpackReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  MsgpackReader(const MsgpackReader&) = delete;
  MsgpackReader& operator=(const MsgpackReader&) = delete;

  // The byte that begins the next value.
  [[gnu::always_inline]] bool read_marker(std::uint8_t& marker) {
    if (p_ == end_) [[unlikely]] {
      marker = 0xc1;
      return fail_marker_eof();
    }
    marker = *p_++;
    if (marker == 0xc1) [[unlikely]]
      return fail_reserved();
    return true;
  }

  // Big-endian fixed-width data (lengths, numbers, extension type bytes).
  template <class T>
  [[gnu::always_inline]] bool read_be(T& out) {
    if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) [[unlikely]] {
      out = T{};
      return fail_data_eof();
    }
    if constexpr (sizeof(T) == 1) {
      out = static_cast<T>(*p_);
    } else {
      using U = std::make_unsigned_t<T>;
      U v;
      std::memcpy(&v, p_, sizeof(T));
      if constexpr (std::endian::native == std::endian::little) v = byteswap(v);
      out = static_cast<T>(v);
    }
    p_ += sizeof(T);
    return true;
  }

  // The payload of a string, binary or extension value.
  [[gnu::always_inline]] bool read_payload(std::size_t len, std::string_view& out) {
    if (static_cast<std::size_t>(end_ - p_) < len) [[unlikely]]
      return fail_payload_eof();
    out = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }

  // After an integer marker: its value. `marker` must be an integer marker.
  [[gnu::always_inline]] bool read_int(std::uint8_t m, MsgpackInt& out) {
    if (m <= 0x7f) {
      out = MsgpackInt{false, m, 0};
      return true;
    }
    if (m >= 0xe0) {
      out = MsgpackInt{true, 0, static_cast<std::int8_t>(m)};
      return true;
    }
    switch (m) {
      case 0xcc: { std::uint8_t v; if (!read_be(v)) return false; out = MsgpackInt{false, v, 0}; return true; }
      case 0xcd: { std::uint16_t v; if (!read_be(v)) return false; out = MsgpackInt{false, v, 0}; return true; }
      case 0xce: { std::uint32_t v; if (!read_be(v)) return false; out = MsgpackInt{false, v, 0}; return true; }
      case 0xcf: { std::uint64_t v; if (!read_be(v)) return false; out = MsgpackInt{false, v, 0}; return true; }
      case 0xd0: { std::int8_t v; if (!read_be(v)) return false; out = MsgpackInt{true, 0, v}; return true; }
      case 0xd1: { std::int16_t v; if (!read_be(v)) return false; out = MsgpackInt{true, 0, v}; return true; }
      case 0xd2: { std::int32_t v; if (!read_be(v)) return false; out = MsgpackInt{true, 0, v}; return true; }
      default: { std::int64_t v; if (!read_be(v)) return false; out = MsgpackInt{true, 0, v}; return true; }
    }
  }
  // After a str or bin marker: its length.
  bool read_str_len(std::uint8_t marker, std::uint32_t& len);
  // After an array or map marker: its element or entry count.
  bool read_container_len(std::uint8_t marker, std::uint32_t& len);

  // Opens one nesting level; fails beyond kMaxDepth open levels.
  bool enter() {
    if (depth_ >= kMaxDepth) return fail("depth limit exceeded");
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

  // Skips the value that begins with `marker`, nested values included.
  bool skip(std::uint8_t marker);

  // Fails with "invalid type: <found>, expected <expected>" for the value
  // beginning with `marker` (reading as much of it as the description needs).
  bool invalid_type(std::uint8_t marker, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);

  [[gnu::cold]] bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  static bool is_int(std::uint8_t m) { return m <= 0x7f || m >= 0xe0 || (m >= 0xcc && m <= 0xd3); }
  static bool is_str(std::uint8_t m) { return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb); }
  static bool is_bin(std::uint8_t m) { return m >= 0xc4 && m <= 0xc6; }
  static bool is_array(std::uint8_t m) { return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd; }
  static bool is_map(std::uint8_t m) { return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf; }
  static bool is_ext(std::uint8_t m) { return (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8); }

 private:
  bool describe(std::uint8_t marker, std::string& found);
  [[gnu::cold, gnu::noinline]] bool fail_marker_eof();
  [[gnu::cold, gnu::noinline]] bool fail_reserved();
  [[gnu::cold, gnu::noinline]] bool fail_data_eof();
  [[gnu::cold, gnu::noinline]] bool fail_payload_eof();

  template <class U>
  static U byteswap(U v) {
    if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
    else return static_cast<U>(__builtin_bswap64(v));
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_ = 0;
  std::string error_;
};

template <class T>
bool MsgpackInt::fits(T& out) const {
  if (!signed_encoding) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  } else {
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
  }
  out = static_cast<T>(s);
  return true;
}

// Checks UTF-8. On failure `message` holds the text after
// "string found to be invalid utf8: ".
bool check_utf8(std::string_view bytes, std::string* message);

}  // namespace patcher::patch::manifest_codec
