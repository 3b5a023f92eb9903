/*
 * Converts text between UTF-8, UTF-16 code units and little-endian UTF-16 bytes, and compares or
 * folds it without regard to case. The UTF-8 readers share one decoder that reports a bad sequence
 * as length 0, and each caller picks its own answer to that: refuse, substitute or escape.
 * Case-insensitive comparisons go through UTF-16 and the simple upper-case mapping, while full
 * lower-casing is left to ICU. The functions share no state.
 */
#include "stepwell/windows/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace stepwell::windows {
namespace {

// Picks the length by range and puts six bits in each continuation byte: U+20AC becomes E2 82 AC.
// It doesn't check for surrogates, so callers that need strict output must refuse them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // Subtracting 0x10000 leaves 20 bits, ten for each half: U+1F600 gives 0xF600, then D83D and
    // DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes one UTF-8 sequence at `i`. With `allow_surrogates` an encoded
// surrogate (ED A0..BF xx) is returned as such. Returns the length, 0 when
// the bytes there are no well-formed sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out, bool allow_surrogates) {
  // The cast to unsigned matters where char is signed: a byte such as 0xE2 would otherwise turn
  // negative and miss the range tests. The caller must pass an index inside the text.
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 are left out because they could encode nothing but ASCII in two bytes; F5
  // and above would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. The upper limit catches F4 90 80 80, which is 0x110000.
  if (cp < min || cp > 0x10FFFF) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF && !allow_surrogates) return 0;
  // The output is written on success alone, so after a 0 the caller's variable keeps what it held.
  out = cp;
  return len;
}

char32_t simple_upper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one right after it; at the end of the text there is none to
      // read.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode_one(text, i, cp, false);
    if (n == 0) return std::nullopt;
    append_utf16(out, cp);
    i += n;
  }
  return out;
}

std::u16string raw_to_utf16(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode_one(bytes, i, cp, true);
    if (n == 0) {
      // ASCII bytes always decode, so the escaped byte is 0x80 or above and the unit lies in DC80
      // to DCFF: FF becomes DCFF.
      out.push_back(static_cast<char16_t>(0xDC00 | static_cast<std::uint8_t>(bytes[i])));
      ++i;
      continue;
    }
    append_utf16(out, cp);
    i += n;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode_one(bytes, i, cp, false);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      // Resuming one byte later means a truncated E2 82 yields two replacement characters, not
      // one.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode_one(text, i, cp, false);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Must start at 0: when decoding fails the variable is left alone, and the bad byte then
    // counts as one unit, just as raw_to_utf16 would emit it.
    char32_t cp = 0;
    std::size_t n = decode_one(text, i, cp, true);
    if (n == 0) n = 1;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// Simple mapping never expands a character, so "ß" stays as it is and doesn't become "SS".
std::u16string ordinal_upper(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (U16_IS_LEAD(u) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
      char32_t cp = U16_GET_SUPPLEMENTARY(u, text[i + 1]);
      append_utf16(out, simple_upper(cp));
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      out.push_back(u);
    } else {
      char32_t up = simple_upper(u);
      // An ordinal comparison maps unit by unit and stays in the plane.
      out.push_back(up < 0x10000 ? static_cast<char16_t>(up) : u);
    }
  }
  return out;
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
  auto ua = utf8_to_utf16(a);
  auto ub = utf8_to_utf16(b);
  // If either text is malformed, the bytes decide, so case then counts even for ASCII letters.
  if (!ua || !ub) return a == b;
  return ordinal_upper(*ua) == ordinal_upper(*ub);
}

bool less_ignore_case(std::string_view a, std::string_view b) {
  auto ua = utf8_to_utf16(a).value_or(raw_to_utf16(a));
  auto ub = utf8_to_utf16(b).value_or(raw_to_utf16(b));
  auto xa = ordinal_upper(ua);
  auto xb = ordinal_upper(ub);
  // Compares code units, not code points: a supplementary character starts with a unit from D800
  // to DBFF and so sorts before U+E000 to U+FFFF.
  if (xa != xb) return xa < xb;
  // Without this tie-break "A" and "a" would be equivalent, and an ordered container would keep
  // just one of them.
  return a < b;
}

std::string full_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's settings: "I" becomes "i" even
  // under a Turkish locale. The byte length may change.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool equal_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Low byte first, with no byte order mark and no terminator: U+20AC becomes AC 20.
std::string to_utf16le(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::u16string from_utf16le(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // The bound keeps the pair read inside the buffer; an odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                        (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

}  // namespace stepwell::windows
