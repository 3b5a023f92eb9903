/*
 * Derives values from a request's text fields by scanning string views. The release id comes from
 * the last path component or, failing that, from the last run of hexadecimal digits in the path,
 * and 0 stands for no id. The content base URL is cut at its end only.
 */
#include "patcher/patch/operations/request.hpp"

#include <cctype>

namespace patcher::patch::updater {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_hex(c)) return std::nullopt;
    // A digit shifts v left by four bits, so its top four must still be zero. Leading zeros are
    // free; a seventeenth significant digit gives nullopt.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::uint64_t release_id_from_location(std::string_view location) {
  while (!location.empty() && is_space(location.front())) location.remove_prefix(1);
  while (!location.empty() && is_space(location.back())) location.remove_suffix(1);
  if (location.empty()) return 0;
  const std::string_view path = location.substr(0, location.find_first_of("?#"));
  const auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  constexpr std::string_view kSuffix = ".manifest";
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  if (name.starts_with("0x")) name.remove_prefix(2);
  // rel/0x1F.manifest?a=1 leaves 1F here, which is 31.
  if (auto id = parse_hex(name)) return *id;
  // The last run of hexadecimal digits of the whole path; one trailing
  // empty piece is dropped.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || !is_hex(path[i])) {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // For rel-1F/ the pieces end in 1F and an empty one; dropping that yields 31. After 1F// an
  // empty piece is still last, which gives 0.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  if (pieces.empty()) return 0;
  return parse_hex(pieces.back()).value_or(0);
}

std::string normalize_content_base_url(std::string_view url) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  };
  trim(url);
  if (url.ends_with("/bundles") || url.ends_with("\\bundles")) {
    // Both spellings are 8 characters long. cdn//bundles/ is trimmed to cdn//bundles, cut to cdn/,
    // and the second trim leaves cdn.
    url.remove_suffix(8);
    trim(url);
  }
  return std::string(url);
}

std::vector<std::string> pattern_texts(const std::vector<PatternEntry>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(p.pattern);
  return out;
}

}  // namespace patcher::patch::updater
