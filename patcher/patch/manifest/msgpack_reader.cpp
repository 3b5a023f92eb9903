#include "patcher/patch/manifest/msgpack_reader.hpp"
#include "runtime/debug_text.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace patcher::patch::manifest_codec {

namespace {

std::string quoted(std::string_view text) { return runtime::debug_quoted(text); }

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

bool is_cont(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::string MsgpackInt::describe() const {
  return signed_encoding ? fmt::format("integer `{}`", s) : fmt::format("integer `{}`", u);
}

bool MsgpackReader::fail_marker_eof() { return fail("IO error while reading marker: failed to fill whole buffer"); }
bool MsgpackReader::fail_reserved() { return fail("wrong msgpack marker Reserved"); }
bool MsgpackReader::fail_data_eof() { return fail("IO error while reading data: failed to fill whole buffer"); }
bool MsgpackReader::fail_payload_eof() { return fail("IO error while reading data: unexpected end of file"); }

bool MsgpackReader::read_str_len(std::uint8_t m, std::uint32_t& len) {
  if (m >= 0xa0 && m <= 0xbf) {
    len = m & 0x1f;
    return true;
  }
  switch (m) {
    case 0xd9: case 0xc4: { std::uint8_t v; if (!read_be(v)) return false; len = v; return true; }
    case 0xda: case 0xc5: { std::uint16_t v; if (!read_be(v)) return false; len = v; return true; }
    case 0xdb: case 0xc6: return read_be(len);
    default: return fail("internal: not a string marker");
  }
}

bool MsgpackReader::read_container_len(std::uint8_t m, std::uint32_t& len) {
  if ((m >= 0x80 && m <= 0x8f) || (m >= 0x90 && m <= 0x9f)) {
    len = m & 0x0f;
    return true;
  }
  switch (m) {
    case 0xdc: case 0xde: { std::uint16_t v; if (!read_be(v)) return false; len = v; return true; }
    case 0xdd: case 0xdf: return read_be(len);
    default: return fail("internal: not a container marker");
  }
}

bool MsgpackReader::skip(std::uint8_t m) {
  if (is_int(m)) {
    MsgpackInt v;
    return read_int(m, v);
  }
  if (m == 0xc0 || m == 0xc2 || m == 0xc3) return true;
  if (m == 0xca) { std::uint32_t v; return read_be(v); }
  if (m == 0xcb) { std::uint64_t v; return read_be(v); }
  if (is_str(m) || is_bin(m)) {
    std::uint32_t len;
    std::string_view payload;
    return read_str_len(m, len) && read_payload(len, payload);
  }
  if (is_array(m) || is_map(m)) {
    std::uint32_t len;
    if (!read_container_len(m, len) || !enter()) return false;
    std::uint64_t values = is_map(m) ? 2ull * len : len;
    for (std::uint64_t i = 0; i < values; ++i) {
      std::uint8_t inner;
      if (!read_marker(inner) || !skip(inner)) return false;
    }
    leave();
    return true;
  }
  // Extension values: fixext 1/2/4/8/16, ext 8/16/32.
  std::uint32_t len = 0;
  switch (m) {
    case 0xd4: len = 1; break;
    case 0xd5: len = 2; break;
    case 0xd6: len = 4; break;
    case 0xd7: len = 8; break;
    case 0xd8: len = 16; break;
    case 0xc7: { std::uint8_t v; if (!read_be(v)) return false; len = v; break; }
    case 0xc8: { std::uint16_t v; if (!read_be(v)) return false; len = v; break; }
    case 0xc9: if (!read_be(len)) return false; break;
    default: return fail("internal: unknown marker");
  }
  std::uint8_t type;
  std::string_view payload;
  if (!read_be(type) || !enter()) return false;
  if (!read_payload(len, payload)) return false;
  leave();
  return true;
}

bool MsgpackReader::describe(std::uint8_t m, std::string& found) {
  if (is_int(m)) {
    MsgpackInt v;
    if (!read_int(m, v)) return false;
    found = v.describe();
    return true;
  }
  if (m == 0xc0) { found = "unit value"; return true; }
  if (m == 0xc2) { found = "boolean `false`"; return true; }
  if (m == 0xc3) { found = "boolean `true`"; return true; }
  if (m == 0xca) {
    std::uint32_t bits;
    if (!read_be(bits)) return false;
    found = "floating point `" + float_text(std::bit_cast<float>(bits)) + "`";
    return true;
  }
  if (m == 0xcb) {
    std::uint64_t bits;
    if (!read_be(bits)) return false;
    found = "floating point `" + float_text(std::bit_cast<double>(bits)) + "`";
    return true;
  }
  if (is_str(m) || is_bin(m)) {
    std::uint32_t len;
    std::string_view payload;
    if (!read_str_len(m, len) || !read_payload(len, payload)) return false;
    found = is_str(m) && check_utf8(payload, nullptr) ? "string " + quoted(payload) : "byte array";
    return true;
  }
  if (is_array(m) || is_map(m)) {
    std::uint32_t len;
    if (!read_container_len(m, len)) return false;
    found = is_array(m) ? "sequence" : "map";
    return true;
  }
  if (m >= 0xc7 && m <= 0xc9) {
    std::uint32_t len;
    if (m == 0xc7) { std::uint8_t v; if (!read_be(v)) return false; }
    else if (m == 0xc8) { std::uint16_t v; if (!read_be(v)) return false; }
    else if (!read_be(len)) return false;
  }
  std::uint8_t type;
  if (!read_be(type)) return false;
  found = "newtype struct";
  return true;
}

bool MsgpackReader::invalid_type(std::uint8_t marker, std::string_view expected) {
  std::string found;
  if (!describe(marker, found)) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool MsgpackReader::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

bool check_utf8(std::string_view text, std::string* message) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto report = [&](std::size_t at, int error_len) {
    if (message != nullptr) {
      *message = error_len == 0 ? fmt::format("incomplete utf-8 byte sequence from index {}", at)
                                : fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, at);
    }
    return false;
  };
  while (i < n) {
    // Eight ASCII bytes at a time: the common case for names.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    if (c >= 0xc2 && c <= 0xdf) width = 2;
    else if (c >= 0xe0 && c <= 0xef) width = 3;
    else if (c >= 0xf0 && c <= 0xf4) width = 4;
    else return report(i, 1);
    if (i + 1 >= n) return report(i, 0);
    const unsigned char c1 = s[i + 1];
    bool second_ok = false;
    switch (width) {
      case 2: second_ok = is_cont(c1); break;
      case 3:
        second_ok = (c == 0xe0) ? (c1 >= 0xa0 && c1 <= 0xbf) : (c == 0xed) ? (c1 >= 0x80 && c1 <= 0x9f) : is_cont(c1);
        break;
      default:
        second_ok = (c == 0xf0) ? (c1 >= 0x90 && c1 <= 0xbf) : (c == 0xf4) ? (c1 >= 0x80 && c1 <= 0x8f) : is_cont(c1);
    }
    if (!second_ok) return report(i, 1);
    for (int k = 2; k < width; ++k) {
      if (i + k >= n) return report(i, 0);
      if (!is_cont(s[i + k])) return report(i, k);
    }
    i += width;
  }
  return true;
}

}  // namespace patcher::patch::manifest_codec
