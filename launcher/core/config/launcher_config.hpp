#pragma once
// launcher.config.json beside the launcher executable: the settings that are
// otherwise built into the program (sign-in service, update host and key, the
// certificate file to trust, the elevation helper). It lives in the install
// folder, which only an administrator writes, like distribution.json; it is
// never read from the settings file, the environment or a page. Without the
// file the built-in defaults serve; an invalid file is ignored as a whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/environment.hpp"

namespace launcher::config {

inline constexpr std::string_view kConfigFileName = "launcher.config.json";

struct LauncherConfig {
  // The maker's web API origin and "/api", the web site's origin (used when
  // no site follows from the API base), the public client identifier the
  // authorisation server gave the launcher, and the scopes asked for (none).
  // The origins are those of launcher/context/web_hosts.json, which the
  // pages' policy and scope allow.
  std::string sign_in_api_base_url = "https://api.orvalinde.example/api";
  std::string sign_in_web_site_url = "https://orvalinde.example";
  std::string sign_in_client_id = "1";
  std::vector<std::string> sign_in_scopes;
  // The same endpoint and key as the application context's updater section
  // (launcher/context/web_hosts.json); a test keeps the two equal.
  std::string update_endpoint = "https://downloads.orvalinde.example/launcher/latest.json";
  // Base64 of a Minisign public-key file (comment line and key line).
  std::string update_public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDUzQzM1QUJBRDg1NzhENkUKUldSdWpWZll1bHJEVSt6N2R5QzNBdjF4"
      "Z09tb2N5cFJlaXNzaW9hM0ovcXVtcmJLZkxqR1RQZTMK";
  // A PEM file of certificate authorities trusted besides the system's; empty: none.
  std::string trusted_ca_file;
  // The program that runs the agent with raised rights; empty: the agent
  // starts directly, as the user.
  std::string elevation_helper;
};

struct LoadedConfig {
  LauncherConfig config;
  // "ignoring <path>: <reason>" when the file was there but invalid.
  std::optional<std::string> warning;
};

// Parses the file's bytes over the defaults; the error names what is wrong.
std::expected<LauncherConfig, std::string> parse_config(std::string_view bytes);

LoadedConfig load_config(const Environment& environment);

}  // namespace launcher::config
