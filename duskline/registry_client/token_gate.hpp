#pragma once
// current_registry_token: the gate before every registry call (and before
// any cache lookup). Refuses with `auth_required` when no token is set (or
// only white space), and with `registry_unavailable` while the registry
// rejected this very token less than 300 s ago. Never waits on the network.

#include <cstdint>
#include <expected>
#include <string>

#include "duskline/registry_client/registry_client.hpp"
#include "duskline/registry_client/registry_error.hpp"

namespace duskline::registry_client {

struct GateToken {
  std::string token;  // as stored, untrimmed: sent unchanged after "Bearer "
  std::uint64_t fingerprint = 0;
};

std::expected<GateToken, RegistryError> current_registry_token(const RegistryClient& client);

// Whether `text` is empty or only Unicode white space (UTF-8).
bool only_white_space(std::string_view text);

}  // namespace duskline::registry_client
