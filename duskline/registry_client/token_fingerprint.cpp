/*
 * Turns a token into a 64-bit value with OpenSSL's SipHash. token_fingerprint copies the token,
 * adds one closing byte and hands the copy to siphash, which sets the output size and rounds as
 * parameters, runs init, update and final in that order, and folds the output bytes into an
 * integer.
 */
#include "duskline/registry_client/token_fingerprint.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cassert>
#include <memory>
#include <string>

namespace duskline::registry_client {

std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, const unsigned char (&key)[16], std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, &EVP_MAC_CTX_free);
  std::size_t size = 8;
  // These entries hold pointers to size and the two round counts, so all three must live until
  // EVP_MAC_init has read them. The size is given because OpenSSL's SipHash otherwise yields 16
  // bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  std::size_t written = 0;
  // The default provider always has SipHash; a failure here is a broken installation.
  const bool ok = ctx && EVP_MAC_init(ctx.get(), key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), out, &written, sizeof out) == 1 && written == 8;
  assert(ok && "OpenSSL SipHash unavailable");
  (void)ok;
  std::uint64_t value = 0;
  // Starting from the last byte leaves out[0] lowest on any host: 01 02 followed by six zeros
  // gives 0x0201, or 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

std::uint64_t token_fingerprint(std::string_view token) {
  static constexpr unsigned char kZeroKey[16] = {};
  std::string bytes(token);
  bytes.push_back('\xff');
  return siphash(1, 3, kZeroKey, bytes);
}

}  // namespace duskline::registry_client
