/*
 * Finds one parameter in a request target by walking its query pair by pair. Splitting happens on
 * the raw text and decoding after it, so an escaped "&" or "=" stays part of a name or value.
 */
#include "duskline/api/query_string.hpp"

#include "platform/process_text.hpp"

namespace duskline::api {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // %2F gives 2 * 16 + 15 = 47, the "/" character; the loop's own ++i then steps past the last
      // digit.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Done once over the whole text because one character can span several escapes, as in %C3%A9.
  return platform::utf8_lossy(out);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  std::optional<std::string> found;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", yield empty pairs.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The name is decoded too, so "f%69le" matches "file".
    if (decode(pair.substr(0, eq)) != name) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    // A name without "=" gives an empty string, which differs from no value at all.
    found = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return found;
}

}  // namespace duskline::api
