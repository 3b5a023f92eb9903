/*
 * Parses raw setting text into switches, numbers, filters and ranges, and applies the parsed
 * filters to paths and chunk ids. The text parsers start with usable(), which drops missing or
 * invalid UTF-8 input and trims the rest; interval, concurrency and line-rate parsing build on
 * parse_millis() and parse_switch(). There is no shared state, and bad input ends as nullopt,
 * false or a default.
 */
#include "patcher/patch/executor/settings/setting_parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace patcher::patch::executor::settings {
namespace {

// Decodes one UTF-8 sequence at `i`; 0 length for an invalid one.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(). The unsigned cast keeps bytes from 0x80 up from comparing
  // as negative where char is signed.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
  else return {0, 0};
  // i + n is the index of the last continuation byte, so a truncated sequence is refused before
  // the loop reads past the end.
  if (i + n >= s.size()) return {0, 0};
  for (std::size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes 0xA0, with length 2.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80, for example, decodes to 0
  // with n = 1, which is below 0x80.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, n + 1};
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 15> kOthers = {0x85,   0xA0,   0x1680, 0x2028, 0x2029,
                                                      0x202F, 0x205F, 0x3000, 0x20,   0x09,
                                                      0x0A,   0x0B,   0x0C,   0x0D,   0x2000};
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::find(kOthers.begin(), kOthers.end(), c) != kOthers.end();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

// The trimmed value of a usable raw value.
std::optional<std::string_view> usable(RawValue raw) {
  // The result is a view into the caller's text. It can be present but empty, which the filter
  // parsers check for themselves.
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  return trim_white_space(*raw);
}

std::optional<double> parse_double(std::string_view s) {
  s = trim_white_space(s);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12x" is refused. from_chars accepts "nan" and "inf",
  // which is why the range parser tests for NaN.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward by code points.
  std::size_t start = 0;
  while (start < text.size()) {
    auto [cp, len] = decode(text, start);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  text.remove_prefix(start);
  // Trailing: find the start of the last code point each time.
  while (!text.empty()) {
    // Steps back over continuation bytes to a possible lead byte. For "a" followed by C2 A0, i
    // goes from 2 to 1 and two bytes are removed.
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    auto [cp, len] = decode(text, i);
    // The length test stops at stray continuation bytes, where the decoded character would end
    // before the text does.
    if (len == 0 || i + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

bool parse_switch(RawValue raw) {
  auto v = usable(raw);
  if (!v) return false;
  const auto lower = ascii_lower(*v);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::optional<std::uint64_t> parse_millis(RawValue raw) {
  auto v = usable(raw);
  if (!v) return std::nullopt;
  std::string_view digits = *v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(ch - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit of 5 just
    // fits, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::string> parse_path_filter(RawValue raw) {
  auto v = usable(raw);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

bool path_matches(const std::optional<std::string>& filter, std::string_view path) {
  return !filter || path.find(*filter) != std::string_view::npos;
}

std::optional<std::uint64_t> parse_interval(RawValue millis, RawValue on_switch, std::uint64_t fallback_ms) {
  if (auto ms = parse_millis(millis)) return ms;
  if (parse_switch(on_switch)) return fallback_ms;
  return std::nullopt;
}

std::optional<std::string> parse_chunk_selector(RawValue raw) {
  auto v = usable(raw);
  if (!v || v->empty()) return std::nullopt;
  return ascii_lower(*v);
}

bool chunk_selected(const std::optional<std::string>& selector, std::int64_t chunk_id) {
  if (!selector) return false;
  // The unsigned cast makes negative ids print as two's complement: -1 becomes sixteen f digits. A
  // selector longer than sixteen characters matches nothing.
  return fmt::format("{:016x}", std::uint64_t(chunk_id)).find(*selector) != std::string::npos;
}

std::uint64_t parse_progress_diag_every_ms(RawValue raw) { return parse_millis(raw).value_or(1000); }

std::uint64_t parse_concurrency(RawValue raw) { return parse_millis(raw).value_or(1); }

std::optional<std::pair<double, double>> parse_progress_diag_range(RawValue raw) {
  auto v = usable(raw);
  if (!v) return std::nullopt;
  std::string text(*v);
  // Brings both separators to one form; single dots stay, so "0.5..1.5" becomes "0.5-1.5".
  for (auto pos = text.find(".."); pos != std::string::npos; pos = text.find("..", pos + 1)) text.replace(pos, 2, "-");
  // The first dash always separates, so "-5" has an empty low part and turns the range off.
  const auto dash = text.find('-');
  const std::string_view all(text);
  auto lo = parse_double(all.substr(0, dash));
  if (!lo || std::isnan(*lo)) return std::nullopt;
  double hi = *lo;
  if (dash != std::string::npos) {
    auto rest = all.substr(dash + 1);
    auto next = rest.find('-');
    // An unusable upper part leaves hi equal to lo: "30-x" gives 30 to 30. Text after a second
    // dash is ignored.
    if (auto h = parse_double(rest.substr(0, next)); h && !std::isnan(*h)) hi = *h;
  }
  // Clamping comes before ordering: "150..50" becomes 100 and 50, then 50 to 100.
  double a = std::clamp(*lo, 0.0, 100.0);
  double b = std::clamp(hi, 0.0, 100.0);
  if (a > b) std::swap(a, b);
  return std::pair{a, b};
}

}  // namespace patcher::patch::executor::settings
