#pragma once
// The per-sign-in secrets: random bytes from the kernel's generator as
// base64url without padding, and the S256 code challenge of a verifier.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace launcher::auth {

std::string base64url(std::span<const unsigned char> bytes);
// `count` random bytes, encoded; the error when the generator fails.
std::expected<std::string, std::string> random_base64url(std::size_t count);
// base64url(SHA-256(verifier's ASCII text)).
std::string code_challenge(std::string_view verifier);

}  // namespace launcher::auth
