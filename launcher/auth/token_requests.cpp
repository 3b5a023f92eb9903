/*
 * Turns each token operation into one POST and its outcome into parsed JSON or an error code. The
 * functions take the same path: join the address, fill the form or headers, post, check the
 * status, parse the body. They differ in what an unreadable body means: kErrorInvalidToken after a
 * code exchange, kErrorNetwork after a refresh, kErrorFallback after a revocation.
 */
#include "launcher/auth/token_requests.hpp"

#include "launcher/auth/callback_request.hpp"
#include "launcher/net/form.hpp"
#include "launcher/net/http_client.hpp"

namespace launcher::auth {
namespace {

std::unexpected<std::string> token_failure(std::string_view code) { return std::unexpected(std::string(code)); }

net::HttpSettings http_settings(const AuthConfig& config) {
  net::HttpSettings settings;
  settings.timeout = config.request_limit;
  settings.extra_ca_file = config.extra_ca_file;
  return settings;
}

// The whole 2xx range counts, so a 204 passes here and then fails at parsing, its body being
// empty.
bool success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::optional<nlohmann::json> parse_json_value(const std::string& body) {
  // The last argument turns exceptions off: bad text gives a discarded value instead. A body of
  // null is a valid value and is returned as one.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Takes the settings ready-made, while the other two derive them from the configuration. The
// redirect address and verifier must belong to the authorize request that produced the code, or
// the server refuses the exchange.
TokenAnswer exchange_code(const AuthConfig& config, const AuthSettings& settings, const CodeExchange& exchange) {
  auto url = join_url(settings.api_base, "oauth/token");
  if (!url) return token_failure(kErrorFallback);
  net::FormPairs form{{"grant_type", "authorization_code"},
                      {"client_id", settings.client_id},
                      {"code", exchange.code},
                      {"redirect_uri", exchange.redirect_uri},
                      {"code_verifier", exchange.verifier}};
  if (!settings.scopes.empty()) form.emplace_back("scope", scope_text(settings.scopes));
  // An empty identity is treated like a missing one, so no blank seed is sent.
  if (exchange.seed && !exchange.seed->empty()) form.emplace_back("seed", *exchange.seed);
  auto response = net::http_post(*url, {}, net::form_body(form), http_settings(config));
  if (!response || !success_status(response->status)) return token_failure(kErrorNetwork);
  auto value = parse_json_value(response->body);
  if (!value) return token_failure(kErrorInvalidToken);
  return std::move(*value);
}

TokenAnswer refresh_tokens(const AuthConfig& config, const std::string& refresh_token) {
  const auto settings = api_base_url(config);
  auto url = join_url(settings.api_base, "oauth/token");
  if (!url) return token_failure(kErrorFallback);
  net::FormPairs form{{"grant_type", "refresh_token"}, {"client_id", settings.client_id}, {"refresh_token", refresh_token}};
  if (!settings.scopes.empty()) form.emplace_back("scope", scope_text(settings.scopes));
  auto response = net::http_post(*url, {}, net::form_body(form), http_settings(config));
  if (!response) return token_failure(kErrorNetwork);
  // Must come before the general status check, which would report these two as network errors.
  if (response->status == 400 || response->status == 401) return token_failure(kErrorRefreshRejected);
  if (!success_status(response->status)) return token_failure(kErrorNetwork);
  auto value = parse_json_value(response->body);
  if (!value) return token_failure(kErrorNetwork);
  return std::move(*value);
}

TokenAnswer revoke_token(const AuthConfig& config, const std::string& access_token) {
  const auto settings = api_base_url(config);
  auto url = join_url(settings.api_base, "auth/revoke");
  if (!url) return token_failure(kErrorFallback);
  // A line break would end the header and start another of the page's
  // choosing; no bearer token holds one.
  if (access_token.find_first_of("\r\n") != std::string::npos) return token_failure(kErrorNetwork);
  // A header name with nothing after the colon makes libcurl leave out the Content-Type it would
  // otherwise add to a POST.
  auto response = net::http_post(*url, {"Authorization: Bearer " + access_token, "Content-Type:"}, std::string(),
                                 http_settings(config));
  if (!response || !success_status(response->status)) return token_failure(kErrorNetwork);
  auto value = parse_json_value(response->body);
  if (!value) return token_failure(kErrorFallback);
  return std::move(*value);
}

}  // namespace launcher::auth
