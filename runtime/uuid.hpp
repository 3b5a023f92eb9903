#pragma once
// Uuid: 16 bytes, compared and ordered by those bytes. Read from the four
// text forms peers write, hex digits in either case: hyphenated 8-4-4-4-12
// (36 characters), 32 plain hex digits, the hyphenated form in braces (38)
// and the hyphenated form behind "urn:uuid:" (45). Written hyphenated in
// lower case.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace runtime {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

  // The parse failure's text says what was wrong with the layout.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 0xf];
    }
    return out;
  }
};

inline std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string_view body = text;
  bool hyphenated = true;
  switch (text.size()) {
    case 32:
      hyphenated = false;
      break;
    case 36:
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::unexpected("invalid UUID: a 38-character UUID must be enclosed in braces");
      body = text.substr(1, 36);
      break;
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::unexpected("invalid UUID: a 45-character UUID must begin with `urn:uuid:`");
      body = text.substr(9);
      break;
    default:
      return std::unexpected("invalid UUID length: expected 32, 36, 38 or 45 characters, found " + std::to_string(text.size()));
  }
  Uuid out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected("invalid UUID group layout: expected groups of 8, 4, 4, 4 and 12 hex digits");
      continue;
    }
    const int v = hex(c);
    if (v < 0) return std::unexpected(std::string("invalid UUID character: expected a hex digit, found `") + c + "` at " + std::to_string(i + 1));
    out.bytes[digit / 2] = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : out.bytes[digit / 2] | v);
    ++digit;
  }
  return out;
}

}  // namespace runtime
