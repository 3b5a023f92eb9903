/*
 * Builds the launcher's fixed configuration from constants and the given web hosts, and offers two
 * ways to read it: the updater's settings as JSON text and the main window by its label. Settings
 * not assigned here keep the defaults of their structs.
 */
#include "launcher/context/application_config.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvalinde_launcher {

std::string ApplicationConfig::updater_plugin_json() const {
  // The ordered type keeps insertion order, so endpoints is written before pubkey.
  nlohmann::ordered_json value;
  value["endpoints"] = updater.endpoints;
  value["pubkey"] = updater.pubkey;
  return value.dump();
}

runtime::Result<const WindowConfig*> main_window(const ApplicationConfig& config) {
  const auto it = std::ranges::find(config.windows, std::string_view("main"), &WindowConfig::label);
  if (it == config.windows.end()) {
    return std::unexpected(runtime::Error("invalid_configuration", "main window configuration is missing"));
  }
  // Points into config.windows, so it is valid only while that configuration lives and its window
  // list is unchanged.
  return &*it;
}

ApplicationConfig application_config(const WebHosts& hosts) {
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Orvalinde Launcher";
  main.size = {1280, 720};
  main.background = {18, 20, 22, 255};

  ApplicationConfig config;
  config.product_name = "Orvalinde Launcher";
  // A fixed, valid text: failing here is a broken build, not a run-time case.
  auto version = parse_semantic_version("1.0.128");
  if (!version) std::abort();
  config.version = *version;
  config.identifier = "orvalinde-launcher";
  config.windows.push_back(std::move(main));
  config.security.policy = base_policy(hosts);
  config.dev_url = "http://localhost:5174/";
  config.frontend_dist = "../../renderer/build/client";
  config.bundle_icons = {"../resources/app-icon.png", "../resources/app-icon.ico"};
  // Copied into own strings, so these two do not depend on the lifetime of the hosts' text.
  config.updater.endpoints = {std::string(hosts.update_manifest_url)};
  config.updater.pubkey = std::string(hosts.update_public_key);
  return config;
}

}  // namespace orvalinde_launcher
