#pragma once
// The three requests to the sign-in service: the code exchange, the token
// refresh and the revocation, each answered with the server's JSON value as
// parsed or with the error code its command gives. Blocking (libcurl):
// callers run them off the asynchronous runtime's threads. Each request has
// the configured time limit. The tokens go only into the request; nothing
// here logs or keeps them.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/auth/auth_settings.hpp"

namespace launcher::auth {

using TokenAnswer = std::expected<nlohmann::json, std::string>;

struct CodeExchange {
  std::string code;
  std::string redirect_uri;
  std::string verifier;
  std::optional<std::string> seed;  // the device identity
};

TokenAnswer exchange_code(const AuthConfig& config, const AuthSettings& settings, const CodeExchange& exchange);
// The refresh token and the access token as received (the caller has
// turned away blank ones).
TokenAnswer refresh_tokens(const AuthConfig& config, const std::string& refresh_token);
TokenAnswer revoke_token(const AuthConfig& config, const std::string& access_token);

// The body as one JSON value (white space may follow it), or nothing.
std::optional<nlohmann::json> parse_json_value(const std::string& body);

}  // namespace launcher::auth
