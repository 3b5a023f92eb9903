/*
 * Turns the configured sign-in settings into the addresses that the sign-in opens.
 * AuthConfig::from copies the configuration, api_base_url normalises its API base, and
 * web_base_url works the site out from that result. authorize_url and register_url both build on
 * join_url, and the finished authorize address travels inside the registration address as one
 * parameter. The functions share no state: a base that does not parse leads to a fallback, or to
 * error text where join_url is involved.
 */
#include "launcher/auth/auth_settings.hpp"

#include "launcher/net/form.hpp"
#include "launcher/net/url.hpp"

namespace launcher::auth {
namespace {

std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string joined_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

std::string origin_of(std::string_view base) {
  auto url = net::Url::parse(base);
  if (!url) return std::string(base);
  url->set_path("/");
  url->clear_query();
  url->clear_fragment();
  return strip_trailing_slashes(url->text());
}

}  // namespace

AuthConfig AuthConfig::from(const config::LauncherConfig& config) {
  AuthConfig out;
  out.api_base_setting = config.sign_in_api_base_url;
  // Taken from a default-constructed configuration, not from the argument, so the fallback still
  // holds when the configured base is the one that does not parse.
  out.api_origin_fallback = origin_of(config::LauncherConfig{}.sign_in_api_base_url);
  out.web_site_fallback = config.sign_in_web_site_url;
  out.client_id = config.sign_in_client_id;
  out.scopes = config.sign_in_scopes;
  out.extra_ca_file = config.trusted_ca_file;
  return out;
}

// A path ending in "/api" gains "/v3", and one already ending in "/api/v3" only loses trailing
// slashes, so normalising twice changes nothing more. With any other path, or when set_path
// refuses, api_base keeps the setting exactly as configured.
AuthSettings api_base_url(const AuthConfig& config) {
  AuthSettings settings{.api_base = config.api_base_setting, .client_id = config.client_id, .scopes = config.scopes};
  auto url = net::Url::parse(config.api_base_setting);
  if (!url) {
    settings.api_base = config.api_origin_fallback + "/api/v3";
    return settings;
  }
  const std::string path = strip_trailing_slashes(url->path());
  if (path.size() >= 7 && path.ends_with("/api/v3")) {
    if (url->set_path(path)) settings.api_base = url->text();
  } else if (path.size() >= 4 && path.ends_with("/api")) {
    if (url->set_path(path + "/v3")) settings.api_base = url->text();
  }
  return settings;
}

std::string web_base_url(std::string_view api_base, std::string_view fallback) {
  auto url = net::Url::parse(api_base);
  const std::string fallback_text(fallback);
  if (!url) return fallback_text;
  const std::string host = url->host().value_or("");
  if (host.empty()) return fallback_text;
  if (host == "localhost" || host == "127.0.0.1") {
    // The web site of a local set-up runs on its development port.
    if (!url->set_port("3000")) return fallback_text;
  } else if (host.starts_with("api.")) {
    // Drops the four characters of "api.", so "api.example.com" becomes "example.com". A host with
    // neither a local name nor this prefix is kept as the site's host.
    if (!url->set_host(host.substr(4))) return fallback_text;
  }
  if (!url->set_path("/")) return fallback_text;
  url->clear_query();
  url->clear_fragment();
  return url->text();
}

std::expected<std::string, std::string> join_url(std::string_view base, std::string_view relative) {
  std::string text(base);
  // Without the closing slash, resolving would replace the last segment: "/api/v3" with
  // "oauth/authorize" would become "/api/oauth/authorize" instead of "/api/v3/oauth/authorize".
  if (!text.ends_with('/')) text += '/';
  auto url = net::Url::parse(text);
  if (!url) return std::unexpected("not an absolute URL: " + text);
  if (!url->resolve(relative)) return std::unexpected("cannot resolve " + std::string(relative) + " against " + text);
  return url->text();
}

std::expected<std::string, std::string> authorize_url(const AuthSettings& settings, std::string_view redirect_uri,
                                                      std::string_view code_challenge, std::string_view state) {
  auto base = join_url(settings.api_base, "oauth/authorize");
  if (!base) return base;
  net::FormPairs pairs{{"client_id", settings.client_id},
                       {"redirect_uri", std::string(redirect_uri)},
                       {"response_type", "code"},
                       {"code_challenge", std::string(code_challenge)},
                       {"code_challenge_method", "S256"},
                       {"state", std::string(state)}};
  // An empty scope list leaves the parameter out altogether instead of sending it blank.
  if (!settings.scopes.empty()) pairs.emplace_back("scope", joined_scopes(settings.scopes));
  // The base's own query (none by default) keeps its place before ours.
  const auto separator = base->find('?') == std::string::npos ? "?" : "&";
  return *base + separator + net::form_body(pairs);
}

std::expected<std::string, std::string> register_url(std::string_view web_base, std::string_view authorize) {
  auto base = join_url(web_base, "register");
  if (!base) return base;
  const auto separator = base->find('?') == std::string::npos ? "?" : "&";
  return *base + separator + net::form_body({{"redirect", std::string(authorize)}});
}

std::string redirect_uri(unsigned port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

std::string scope_text(const std::vector<std::string>& scopes) { return joined_scopes(scopes); }

}  // namespace launcher::auth
