/*
 * Converts security identifiers between text and fields, and decides which texts are acceptable as
 * accounts. Parsing is lenient about case, hexadecimal and leading zeros, while formatting yields
 * one fixed spelling. The account check combines them: it parses, formats again and accepts only
 * text that comes back unchanged.
 */
#include "stepwell/windows/sid.hpp"

#include "stepwell/windows/status.hpp"

#include <cstdio>

namespace stepwell::windows {
namespace {

// One number of a SID text: decimal, or hexadecimal after "0x"/"0X".
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A bare "0x" is too short for the prefix, so it is read as decimal and refused at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tests before multiplying so that v cannot pass max or overflow. With max 255 and v 25, digit
    // 5 gives a limit of 25 and passes, while digit 6 gives 24 and is refused.
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

bool is_valid_sid(const Sid& sid) {
  return sid.revision == 1 && sid.sub_authorities.size() <= 15 && sid.authority < (std::uint64_t{1} << 48);
}

std::optional<Sid> parse_sid(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 2;
  for (std::size_t i = 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Revision and authority are required, but sub-authorities are not: "S-1-5" parses.
  if (parts.size() < 2) return std::nullopt;
  Sid sid;
  auto rev = parse_number(parts[0], 255);
  auto auth = parse_number(parts[1], (std::uint64_t{1} << 48) - 1);
  if (!rev || !auth) return std::nullopt;
  sid.revision = static_cast<std::uint8_t>(*rev);
  sid.authority = *auth;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    auto sub = parse_number(parts[i], 0xFFFFFFFFu);
    if (!sub) return std::nullopt;
    sid.sub_authorities.push_back(static_cast<std::uint32_t>(*sub));
  }
  if (!is_valid_sid(sid)) return std::nullopt;
  return sid;
}

std::expected<std::string, std::uint32_t> format_sid(const Sid& sid) {
  if (!is_valid_sid(sid)) return std::unexpected(kInvalidSid);
  std::string out = "S-" + std::to_string(sid.revision) + "-";
  // 4294967296, the first value in this branch, is written as 0x000100000000.
  if (sid.authority >= (std::uint64_t{1} << 32)) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(sid.authority));
    out += hex;
  } else {
    out += std::to_string(sid.authority);
  }
  for (std::uint32_t sub : sid.sub_authorities) out += "-" + std::to_string(sub);
  return out;
}

bool is_valid_account_sid(std::string_view text) {
  if (text.size() < 4 || !text.starts_with("S-1-")) return false;
  if (text == "S-1-5-18" || text == "S-1-5-19" || text == "S-1-5-20") return false;
  if (text.find('\0') != std::string_view::npos) return false;
  auto sid = parse_sid(text);
  if (!sid) return false;
  auto back = format_sid(*sid);
  // "S-1-05-21" parses but comes back as "S-1-5-21", so it is refused; each account thus has one
  // accepted spelling.
  return back && *back == text;
}

}  // namespace stepwell::windows
