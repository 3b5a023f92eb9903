/*
 * Decides whether the stored registry token may be used now. The token is read once, tested for
 * being blank, fingerprinted, and compared with the client's recorded rejection; the token and its
 * fingerprint are then returned together, so the caller works with the same value that was
 * checked.
 */
#include "duskline/registry_client/token_gate.hpp"

#include "duskline/registry_client/token_fingerprint.hpp"

namespace duskline::registry_client {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool only_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte such as 0x80 gets 0.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;  // not UTF-8: not white space
    // The shift keeps only the lead byte's payload bits: for E3 80 80 the mask is 0x7f >> 3 =
    // 0x0f, leaving 3, and two six-bit steps make 0x3000, a white space character.
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

std::expected<GateToken, RegistryError> current_registry_token(const RegistryClient& client) {
  std::string token = client.token_slot()->read();
  if (only_white_space(token)) return std::unexpected(GateRefusal{"auth_required", "registry token not set; call /v1/auth"});
  const std::uint64_t fingerprint = token_fingerprint(token);
  if (const auto rejection = client.rejection()->get(); rejection && rejection->fingerprint == fingerprint) {
    const auto now = client.now();
    // A clock set back to before the rejection counts as still waiting, and the test comes first
    // so that the subtraction is never negative.
    if (now < rejection->rejected_at || now - rejection->rejected_at < RejectedTokenLayer::kHold)
      return std::unexpected(GateRefusal{"registry_unavailable", "the registry rejected this token; waiting before asking again"});
  }
  return GateToken{std::move(token), fingerprint};
}

}  // namespace duskline::registry_client
