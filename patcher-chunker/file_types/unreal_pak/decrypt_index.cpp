/*
 * Turns a stored index into verified plaintext, and a key typed as hex into raw bytes. An
 * encrypted index is decrypted in place and then hashed, a plain one is only hashed, and both are
 * compared with the 20-byte SHA-1 from the footer. Key and size checks run before the cipher, so
 * those failures leave the buffer untouched; a wrong key leaves it overwritten with garbage.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "patcher-chunker/file_types/unreal_pak/pak_index.hpp"

namespace patcher_chunker::file_types::unreal_pak {

namespace {

std::unexpected<PatchChunkerError> invalid(std::string message) {
  return std::unexpected(PatchChunkerError::invalid_data(std::move(message)));
}

bool hash_matches(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t, 20> expected) {
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(bytes.data(), bytes.size(), digest.data());
  return std::memcmp(digest.data(), expected.data(), digest.size()) == 0;
}

// Electronic codebook: no IV, no chaining, no padding, so blocks decrypt independently.
bool decrypt_ecb(std::span<std::uint8_t> data, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  std::size_t done = 0;
  // EVP takes int lengths; the index is at most 64 MiB, but go in steps anyway.
  while (ok && done < data.size()) {
    // 16 MiB is a multiple of the 16-byte block and decrypt_index admits only multiples of 16, so
    // every step holds whole blocks and must yield exactly as many bytes as it took.
    const int step = int(std::min<std::size_t>(data.size() - done, std::size_t(1) << 24));
    int out_len = 0;
    ok = EVP_DecryptUpdate(ctx, data.data() + done, &out_len, data.data() + done, step) == 1 && out_len == step;
    done += std::size_t(step);
  }
  EVP_CIPHER_CTX_free(ctx);  // also wipes the expanded key
  return ok;
}

}  // namespace

std::expected<void, PatchChunkerError> decrypt_index(std::span<std::uint8_t> index,
                                                     const std::optional<std::shared_ptr<const std::string>>& key,
                                                     std::span<const std::uint8_t, 20> expected_hash) {
  // Either layer can be empty: no optional value, or one that holds a null pointer.
  if (!key || !*key) return invalid("Pak file decryption key wasn't provided");
  const std::string& bytes = **key;
  // EVP takes the key as a bare pointer and reads 32 bytes from it, so a shorter string would be
  // read past its end.
  if (bytes.size() != 32) return invalid(fmt::format("Invalid {}-byte decryption key", bytes.size()));
  if (index.size() % 16 != 0) return invalid(fmt::format("Invalid Pak file index of size {}", index.size()));
  // With padding off, a wrong key still decrypts without an error; only the hash exposes it.
  if (!decrypt_ecb(index, bytes) || !hash_matches(index, expected_hash)) return invalid("Incorrect Pak file key");
  return {};
}

std::expected<void, PatchChunkerError> verify_plain_index(std::span<const std::uint8_t> index,
                                                          std::span<const std::uint8_t, 20> expected_hash) {
  if (!hash_matches(index, expected_hash)) return invalid(fmt::format("Invalid Pak file index of size {}", index.size()));
  return {};
}

std::expected<std::shared_ptr<const std::string>, std::string> parse_key_hex(std::string_view hex) {
  if (hex.size() != 64) return std::unexpected(fmt::format("a pak key is 64 hexadecimal digits, not {}", hex.size()));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string key(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Wipes the digits decoded so far before the buffer is released.
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(std::string("a pak key holds only hexadecimal digits"));
    }
    // For example "a7" gives 10 * 16 + 7 = 167.
    key[i] = char(hi * 16 + lo);
  }
  return std::make_shared<const std::string>(std::move(key));
}

}  // namespace patcher_chunker::file_types::unreal_pak
