/*
 * Turns Minisign key and signature texts into raw bytes and checks a message against them with
 * libsodium. Both file formats go the same way: cut into lines, decode the base64 ones, and test
 * the sizes before anything is read at a fixed offset. verify then stops at the first step that
 * fails: the layout, the key id, the signature over the message, and last the global signature
 * over that signature and the trusted comment. Decoding starts libsodium on first use, so the
 * signature checks, which come after a decode, find it initialised.
 */
#include "launcher/updates/minisign.hpp"

#include <sodium.h>

#include <vector>

namespace launcher::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, which must outlive them. Empty lines at the end are dropped but
// inner ones are kept, so "a\r\n\nb\n\n" gives "a", "" and "b" and a stray gap still upsets the
// callers' line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this stop, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool sodium_ready() {
  // sodium_init answers 1 when it has already run, hence >= 0. The static makes one call serve all
  // threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the crypto library could not start"));
  // Base64 never decodes to more bytes than it has characters, so this size is enough; the real
  // length is set below.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium accepts text it could only decode in part, so the comparison
  // with the end of the input is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid base64"));
  }
  out.resize(length);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key is not a Minisign public-key file"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("the public key is " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on it.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the public key is not an Ed25519 Minisign key"));
  }
  MinisignPublicKey key;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw->data()) + 2, 8, key.key_id.begin());
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw->data()) + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view base64_file) {
  auto text = decode_base64(base64_file);
  if (!text) return std::unexpected("the public key is " + text.error());
  return parse_public_key(*text);
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> message, std::string_view signature_text,
                                        const MinisignPublicKey& key) {
  const auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not a Minisign signature file"));
  }
  auto sig = decode_base64(lines[1]);
  if (!sig) return std::unexpected("the signature is " + sig.error());
  // 2 + 8 + 64 bytes: algorithm, key id, signature.
  if (sig->size() != 74) return std::unexpected(std::string("the signature has the wrong length"));
  const auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(std::string("unknown signature algorithm"));
  // Compared first so that a wrong key gets its own message instead of looking like a changed
  // file.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const std::uint8_t*>(sig->data()) + 2)) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data()) + 10;
  bool valid = false;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) == 0;
  }
  if (!valid) return std::unexpected(std::string("the signature does not match the file"));
  auto global = decode_base64(lines[3]);
  if (!global) return std::unexpected("the global signature is " + global.error());
  if (global->size() != crypto_sign_BYTES) return std::unexpected(std::string("the global signature has the wrong length"));
  const auto comment = lines[2].substr(kTrusted.size());
  // The 64 signature bytes without algorithm and key id, then the comment without its prefix:
  // "launcher 1.0.129" gives 64 + 16 = 80 bytes.
  std::string signed_part(sig->data() + 10, 64);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace launcher::updates
