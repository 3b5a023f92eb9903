#pragma once
// The sign-in service's endpoints as the launcher builds them: the web API
// base (normalised to ".../api/v3"), the web site base derived from it (for
// the registration page only), joining paths onto a base, and the authorize
// and registration addresses a browser opens.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/config/launcher_config.hpp"

namespace launcher::auth {

// What the sign-in and the token commands are configured with.
struct AuthConfig {
  std::string api_base_setting;
  // Used when the setting does not parse: the maker's API origin (its
  // scheme and host) with "/api/v3"; and the web site when no site follows
  // from the API base.
  std::string api_origin_fallback;
  std::string web_site_fallback;
  std::string client_id;
  std::vector<std::string> scopes;
  // Authorities trusted besides the system's for the token requests.
  std::string extra_ca_file;
  // The limit of each request to the token and revocation endpoints.
  std::chrono::milliseconds request_limit{std::chrono::seconds(20)};
  // How long the loopback listener waits for the browser, and how long one
  // connection may take to send its request head.
  std::chrono::milliseconds listener_deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds connection_read_limit{std::chrono::seconds(5)};

  static AuthConfig from(const config::LauncherConfig& config);
};

struct AuthSettings {
  std::string api_base;  // normalised
  std::string client_id;
  std::vector<std::string> scopes;
};

AuthSettings api_base_url(const AuthConfig& config);
std::string web_base_url(std::string_view api_base, std::string_view fallback);
// `relative` resolved against `base` with a "/" added to the base.
std::expected<std::string, std::string> join_url(std::string_view base, std::string_view relative);
std::expected<std::string, std::string> authorize_url(const AuthSettings& settings, std::string_view redirect_uri,
                                                      std::string_view code_challenge, std::string_view state);
std::expected<std::string, std::string> register_url(std::string_view web_base, std::string_view authorize);

// The scopes as one parameter value: joined by single spaces.
std::string scope_text(const std::vector<std::string>& scopes);

// "http://127.0.0.1:<port>/callback"
std::string redirect_uri(unsigned port);

}  // namespace launcher::auth
