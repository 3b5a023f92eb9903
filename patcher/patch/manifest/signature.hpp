#pragma once
// RSASSA-PKCS1-v1_5 with SHA-256 over a manifest's signed bytes, with the
// public key given as a PKCS#1 RSAPublicKey in DER form.

#include <cstdint>
#include <span>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::manifest_reader {

// Keys with a modulus below this many bits are refused.
inline constexpr int kMinimumKeyBits = 1024;

// Whether the bytes parse as a PKCS#1 RSA public key the verifier accepts.
bool is_usable_public_key(std::span<const std::uint8_t> public_key_der);

PatcherResult<void> verify_rsa_sha256(std::span<const std::uint8_t> public_key_der,
                                      std::span<const std::uint8_t> signed_bytes,
                                      std::span<const std::uint8_t> signature);

}  // namespace patcher::patch::manifest_reader
