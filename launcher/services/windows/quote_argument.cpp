#include "launcher/services/windows/quote_argument.hpp"

#include <cstdint>

namespace launcher::services {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of `text` from `at`, advancing `at`.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<std::uint8_t>(text[at++]);
  if (lead < 0x80) return lead;
  int length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < length; ++i) {
    if (at >= text.size() || (static_cast<std::uint8_t>(text[at]) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[at++]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string quote_argument(std::string_view text) {
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t cp = next_code_point(text, at);
    if (cp == U'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run doubles and one more escapes the quote; before
    // anything else it stays as it is.
    const std::size_t count = cp == U'"' ? backslashes * 2 + 1 : backslashes;
    out.append(count, u'\\');
    backslashes = 0;
    append_utf16(out, cp);
  }
  // Before the closing quote the run doubles, so it does not escape it.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace launcher::services
