/*
 * Cuts out the part of a token between its last two dots, decodes it as unpadded base64url and
 * reads the "sub" string from the JSON object inside. Whichever step fails, the result is nullopt,
 * so a caller cannot tell the reasons apart.
 */
#include "duskline/remote_logs/token_subject.hpp"

#include <nlohmann/json.hpp>

namespace duskline::remote_logs {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // Four characters carry three bytes; one left over would hold 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Bits pushed out at the top of acc were written to out long before, so the overflow loses
    // nothing.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // unused bits must be zero
  return out;
}

std::optional<std::string> extract_token_subject(std::string_view token) {
  const auto last = token.rfind('.');
  // With last at 0, last - 1 would wrap to the largest size and the next rfind would find the same
  // dot again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto before = token.rfind('.', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  auto payload = decode_base64url(token.substr(before + 1, last - before - 1));
  if (!payload) return std::nullopt;

  // A "sub" given twice at the top level makes the claims unreadable.
  int sub_count = 0;
  // Counted while parsing, because the finished object keeps one value per key. Depth 1 means the
  // outermost object, so a "sub" nested deeper does not count.
  auto count_sub = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "sub") ++sub_count;
    return true;
  };
  const auto claims = nlohmann::json::parse(*payload, count_sub, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object() || sub_count != 1) return std::nullopt;
  const auto it = claims.find("sub");
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace duskline::remote_logs
