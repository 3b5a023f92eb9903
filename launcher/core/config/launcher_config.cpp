/*
 * Turns the JSON file beside the executable into a LauncherConfig. load_config finds and reads the
 * file, then hands the bytes to parse_config, which starts from a default-constructed config and
 * overwrites only the members present. Any error discards the partly filled config, so callers get
 * either the complete merged result or plain defaults with a warning.
 */
#include "launcher/core/config/launcher_config.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launcher/core/paths/launcher_paths.hpp"

namespace launcher::config {

std::expected<LauncherConfig, std::string> parse_config(std::string_view bytes) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    if (auto close = message.find("] "); message.starts_with("[json.exception.") && close != std::string::npos) {
      message.erase(0, close + 2);
    }
    return std::unexpected(message);
  }
  if (!value.is_object()) return std::unexpected(std::string("the value is not an object"));
  LauncherConfig config;
  struct Text {
    std::string_view key;
    std::string LauncherConfig::* field;
  };
  // Maps each JSON key to the string field it fills. A new text setting needs a row here,
  // otherwise its key is refused as unknown.
  static constexpr Text kTexts[] = {
      {"signInApiBaseUrl", &LauncherConfig::sign_in_api_base_url},
      {"signInWebSiteUrl", &LauncherConfig::sign_in_web_site_url},
      {"signInClientId", &LauncherConfig::sign_in_client_id},
      {"updateEndpoint", &LauncherConfig::update_endpoint},
      {"updatePublicKey", &LauncherConfig::update_public_key},
      {"trustedCaFile", &LauncherConfig::trusted_ca_file},
      {"elevationHelper", &LauncherConfig::elevation_helper},
  };
  for (const auto& [key, member] : value.items()) {
    if (key == "signInScopes") {
      if (!member.is_array()) return std::unexpected("member `signInScopes` is not an array of strings");
      // The array replaces the default scopes rather than adding to them.
      config.sign_in_scopes.clear();
      for (const auto& scope : member) {
        if (!scope.is_string()) return std::unexpected("member `signInScopes` is not an array of strings");
        config.sign_in_scopes.push_back(scope.get<std::string>());
      }
      continue;
    }
    bool known = false;
    for (const auto& text : kTexts) {
      if (key != text.key) continue;
      if (!member.is_string()) return std::unexpected("member `" + key + "` is not a string");
      config.*text.field = member.get<std::string>();
      known = true;
    }
    if (!known) return std::unexpected("unknown member `" + key + "`");
  }
  return config;
}

LoadedConfig load_config(const Environment& environment) {
  auto dir = paths::launcher_directory(environment);
  if (!dir) return {};
  const auto path = *dir / kConfigFileName;
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link counts as present and ends in a
  // warning, while a file that is simply absent gives silent defaults.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  const auto shown = paths::path_to_string(path);
  // Opening a directory for reading can succeed on POSIX, hence the separate test. An empty file
  // passes this check and is refused by the parser instead.
  if (!in || in.bad() || std::filesystem::is_directory(path, ec)) {
    return {LauncherConfig{}, "ignoring " + shown + ": it could not be read"};
  }
  auto parsed = parse_config(bytes.str());
  if (!parsed) return {LauncherConfig{}, "ignoring " + shown + ": " + parsed.error()};
  return {std::move(*parsed), std::nullopt};
}

}  // namespace launcher::config
