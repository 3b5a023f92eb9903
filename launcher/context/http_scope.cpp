/*
 * Decides whether an address may be requested, by comparing its scheme, host, port and path with
 * URL patterns. The constructor compiles the patterns once; check parses the address with libcurl
 * and matches it part by part. A deny match wins over an allow match, and an address that matches
 * nothing or cannot be parsed is refused.
 */
#include "launcher/context/http_scope.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace orvalinde_launcher {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star remembers the last "*" and resume where its run ends. On a mismatch the run grows by one
  // character and matching restarts behind the star: for "a*c" and "abcc" it first covers "b",
  // then "bc", and the last "c" matches. A run may be empty and may cross dots and slashes.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Frees the string libcurl allocated when part returns, after its text has been copied.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;  // "" when it is the scheme's default
  std::string path;
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  CurlText value;
  if (curl_url_get(url, which, &value.text, 0) != CURLUE_OK || value.text == nullptr) return std::nullopt;
  return std::string(value.text);
}

std::optional<ParsedUrl> parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  // Only absolute addresses with a scheme: no guessing of a default scheme.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl parsed;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parsed.scheme = lower(*scheme);
  parsed.host = lower(*host);
  // The port as written; a written default port compares as no port.
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    // With https, "443" is dropped and "8443" stays; with http, "443" stays.
    const bool is_default = (parsed.scheme == "http" && *port == "80") || (parsed.scheme == "https" && *port == "443");
    if (!is_default) parsed.port = *port;
  }
  parsed.path = part(url.get(), CURLUPART_PATH).value_or("/");
  return parsed;
}

}  // namespace

HttpScope::HttpScope(std::vector<UrlPatternEntry> allow, std::vector<UrlPatternEntry> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {
  // Reads the members, because the parameters have already been moved from.
  for (const auto& entry : allow_) allow_patterns_.push_back(compile(entry.url));
  for (const auto& entry : deny_) deny_patterns_.push_back(compile(entry.url));
}

// Patterns are written by this program ("scheme://host[:port]/path"), so a
// plain split serves; wildcards would not survive a URL parser.
HttpScope::Pattern HttpScope::compile(std::string_view pattern) {
  Pattern out;
  const auto scheme_end = pattern.find("://");
  out.scheme = lower(pattern.substr(0, scheme_end));
  auto rest = pattern.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  auto authority = rest.substr(0, path_start);
  out.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // A pattern must leave out its scheme's default port, because parse removes it from the
    // address. "*" also matches that empty port.
    out.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  out.host = lower(authority);
  return out;
}

runtime::Result<void> HttpScope::check(std::string_view url) const {
  const auto refused = [&] {
    return std::unexpected(
        runtime::Error("url_not_allowed", "url not allowed on the configured scope: " + std::string(url)));
  };
  const auto parsed = parse(url);
  if (!parsed) return refused();
  // Scheme is compared exactly, without wildcards; query and fragment take no part.
  const auto matches = [&](const Pattern& p) {
    return p.scheme == parsed->scheme && glob_match(p.host, parsed->host) && glob_match(p.port, parsed->port) &&
           glob_match(p.path, parsed->path);
  };
  if (std::ranges::any_of(deny_patterns_, matches)) return refused();
  if (!std::ranges::any_of(allow_patterns_, matches)) return refused();
  return {};
}

}  // namespace orvalinde_launcher
