#pragma once
// Minisign signatures, checked with libsodium: Ed25519 over the message
// ("Ed", the original form) or over its BLAKE2b-512 digest ("ED", the
// pre-hashed form), the signer's key id, and the global signature over the
// signature and its trusted comment, which binds that comment to the file.
// The file formats are parsed here; the cryptography is libsodium's.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace launcher::updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A public-key file's text: an "untrusted comment:" line and the key line.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view file_text);
// The same file, base64-encoded as one line (how the launcher carries its key).
std::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view base64_file);

// Verifies `message` against a signature file's text (four lines). The error
// says what failed.
std::expected<void, std::string> verify(std::span<const std::uint8_t> message, std::string_view signature_text,
                                        const MinisignPublicKey& key);

// Standard base64 (with padding) to text; an error for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace launcher::updates
