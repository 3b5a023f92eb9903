/*
 * Verifies RSA signatures with OpenSSL. Both public functions parse the key through the same
 * helper, so a key accepted by the early check also passes the verifier's parsing. No state is
 * kept, and the key is parsed anew on each call.
 */
#include "patcher/patch/manifest/signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace patcher::patch::manifest_reader {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> parse_pkcs1_public_key(std::span<const std::uint8_t> der) {
  // The length is passed to OpenSSL as a long, which has only 32 bits on some platforms.
  if (der.size() >= std::numeric_limits<long>::max() || der.size() >= (std::uint64_t{1} << 32)) return nullptr;
  // d2i_PublicKey moves this pointer past what it read, which is how leftover bytes are found
  // below.
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the structure make it a malformed encoding.
  if (!key || p != der.data() + der.size()) return nullptr;
  if (EVP_PKEY_get_bits(key.get()) < kMinimumKeyBits) return nullptr;
  return key;
}

}  // namespace

bool is_usable_public_key(std::span<const std::uint8_t> public_key_der) {
  return parse_pkcs1_public_key(public_key_der) != nullptr;
}

PatcherResult<void> verify_rsa_sha256(std::span<const std::uint8_t> public_key_der,
                                      std::span<const std::uint8_t> signed_bytes,
                                      std::span<const std::uint8_t> signature) {
  auto key = parse_pkcs1_public_key(public_key_der);
  if (!key) return std::unexpected(PatcherError::invalid_data("Failed to parse manifest public key"));
  auto bad_signature = [&] {
    return std::unexpected(PatcherError::invalid_data(fmt::format("Invalid {}-byte digital signature", signature.size())));
  };
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return bad_signature();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Set by the init call and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return bad_signature();
  }
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signed_bytes.data(), signed_bytes.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as success.
  if (ok != 1) return bad_signature();
  return {};
}

}  // namespace patcher::patch::manifest_reader
