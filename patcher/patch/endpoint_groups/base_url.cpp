/*
 * Reduces a base URL to its scheme and authority. Trailing slashes are stripped first, then the
 * text is checked piece by piece as an absolute URI, and the prefix up to the end of the authority
 * is returned. Text that fails a check is not reported as an error: it comes back as it was, minus
 * the trailing slashes.
 */
#include "patcher/patch/endpoint_groups/base_url.hpp"

#include <optional>

namespace patcher::patch::endpoint_groups {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a
// complete percent escape.
bool valid_chars(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A percent sign needs two more characters: "%4" ends too early, while "%41" passes and the
      // index skips both digits.
      if (i + 2 >= text.size()) return false;
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool valid_authority(std::string_view authority) {
  // Splits at the last "@". An earlier one stays in the user part, where valid_chars refuses it.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!valid_chars(authority.substr(0, at), ":")) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed host may contain colons, so its end is found by the bracket. "[::1]:8080" leaves
  // ":8080" after it, and the port is "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !valid_chars(authority.substr(1, close - 1), ":")) return false;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Without a colon, the substr length is npos and the host is the whole text. With several, as
    // in "a:b:80", the host "a:b" is refused because a colon is not allowed there.
    const auto colon = authority.rfind(':');
    const auto host = authority.substr(0, colon);
    if (!valid_chars(host, "")) return false;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// scheme "://" authority, when `text` is a well-formed absolute URI that has
// an authority; path, query and fragment are checked and dropped.
std::optional<std::string_view> origin_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  const auto after_scheme = text.substr(colon + 1);
  if (!after_scheme.starts_with("//")) return std::nullopt;
  const auto hier = after_scheme.substr(2);
  const auto authority_end = hier.find_first_of("/?#");
  const auto authority = hier.substr(0, authority_end);
  if (authority.empty() || !valid_authority(authority)) return std::nullopt;
  if (authority_end != std::string_view::npos) {
    auto rest = hier.substr(authority_end);
    const auto hash = rest.find('#');
    // The fragment is split off first because a "#" is not valid in either part; a second one
    // makes the URI malformed.
    if (hash != std::string_view::npos) {
      if (!valid_chars(rest.substr(hash + 1), ":@/?")) return std::nullopt;
      rest = rest.substr(0, hash);
    }
    if (!valid_chars(rest, ":@/?")) return std::nullopt;
  }
  return text.substr(0, colon + 3 + authority.size());
}

}  // namespace

std::string parse_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (const auto origin = origin_of(base_url)) return std::string(*origin);
  return std::string(base_url);
}

}  // namespace patcher::patch::endpoint_groups
