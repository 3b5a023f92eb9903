/*
 * Decides from a request's head whether it may proceed, and builds the JSON error body if not.
 * check_request tests the Host count, the Host name and the token in that order and returns the
 * first failure; nullopt means that all passed. No state is kept between calls.
 */
#include "duskline/server/request_checks.hpp"
#include "runtime/ascii.hpp"

#include <openssl/crypto.h>

#include <string>

#include <nlohmann/json.hpp>

namespace duskline::server {
namespace {

std::string error_body(std::string_view code, std::string_view detail) {
  return nlohmann::ordered_json{{"code", code}, {"detail", detail}}.dump();
}

std::string_view trim(std::string_view s) { return runtime::ascii::trim_blanks(s); }
bool iequals(std::string_view a, std::string_view b) { return runtime::ascii::equals_ci(a, b); }

// The port is required: for port 8123, "LOCALHOST:8123" matches but "localhost" alone does not.
bool host_matches(std::string_view host, std::uint16_t port) {
  const auto p = std::to_string(port);
  return iequals(host, "127.0.0.1:" + p) || iequals(host, "localhost:" + p);
}

bool token_offered(const RequestFacts& r, std::string_view token) {
  if (r.websocket_upgrade) {
    if (!r.websocket_protocol) return false;
    bool found = false;
    std::string_view rest = *r.websocket_protocol;
    while (true) {  // every entry is compared, so the time does not tell which one matched
      const auto comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole rest, so the last or only entry is
      // compared before the loop ends.
      found |= constant_time_equal(trim(rest.substr(0, comma)), token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return found;
  }
  if (!r.authorization) return false;
  auto value = trim(*r.authorization);
  if (value.size() < 7 || !iequals(value.substr(0, 7), "Bearer ")) return false;
  return constant_time_equal(trim(value.substr(7)), token);
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
  return host && host_matches(trim(*host), port);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings count as equal, without passing a possibly null pointer on.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Rejection> check_request(const RequestFacts& request, std::string_view token, std::uint16_t port) {
  if (request.host_count > 1) return Rejection{400, error_body("invalid_request", "more than one Host header")};
  if (!host_allowed(request.host, port))
    return Rejection{421, error_body("invalid_request", "the Host header does not name this server")};
  // An empty configured token refuses every request, since constant_time_equal would match it with
  // an empty offered entry.
  if (token.empty() || !token_offered(request, token))
    return Rejection{401, error_body("auth_required", "missing or invalid token")};
  return std::nullopt;
}

}  // namespace duskline::server
