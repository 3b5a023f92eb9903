#pragma once
// The addresses the shell's HTTP bridge may send a page's request to. Each
// allow entry is a URL pattern ("*" matches any run of characters within its
// component); an address is checked on the components libcurl parses from
// it, the same parser that then sends the request, never on its raw text.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace orvalinde_launcher {

struct UrlPatternEntry {
  std::string url;  // the pattern as written, e.g. "http://127.0.0.1:*/*"
};

class HttpScope {
 public:
  HttpScope(std::vector<UrlPatternEntry> allow, std::vector<UrlPatternEntry> deny);

  const std::vector<UrlPatternEntry>& allow() const { return allow_; }
  const std::vector<UrlPatternEntry>& deny() const { return deny_; }

  // Admitted: nothing; refused: "url not allowed on the configured scope: <url>".
  runtime::Result<void> check(std::string_view url) const;

 private:
  struct Pattern {
    std::string scheme;
    std::string host;  // lower case, may hold "*"
    std::string port;  // "" for the scheme's default port, "*" for any
    std::string path;  // may hold "*"
  };
  static Pattern compile(std::string_view pattern);

  std::vector<UrlPatternEntry> allow_;
  std::vector<UrlPatternEntry> deny_;
  std::vector<Pattern> allow_patterns_;
  std::vector<Pattern> deny_patterns_;
};

}  // namespace orvalinde_launcher
