#pragma once
// token_fingerprint: SipHash-1-3 with a zero key over the token's bytes and
// one 0xFF byte, read little-endian. It names a token in the rejection
// record and in the request caches' keys without keeping the token itself.

#include <cstdint>
#include <string_view>

namespace duskline::registry_client {

std::uint64_t token_fingerprint(std::string_view token);

// SipHash with the given rounds over `data` (exposed for its vectors).
std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, const unsigned char (&key)[16], std::string_view data);

}  // namespace duskline::registry_client
