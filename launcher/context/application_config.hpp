#pragma once
// The fixed description of the launcher application that the desktop shell is
// started with: identity, the main window's settings, the pages' policy and
// the updater's settings. Decided when the program is built.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/context/content_security_policy.hpp"
#include "launcher/context/semantic_version.hpp"
#include "runtime/error.hpp"

namespace orvalinde_launcher {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Colour&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// One window the launcher creates from the configuration. Settings the shell
// leaves to its own defaults are empty optionals.
struct WindowConfig {
  std::string label;
  std::string page;  // asset key without the leading "/"
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> position;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool centred = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorations = false;
  bool shadow = true;
  bool transparent = false;
  bool visible = false;
  bool created_at_startup = false;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  Colour background;
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  bool use_https_scheme = false;
  bool incognito = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool general_autofill_enabled = true;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
};

struct SecurityConfig {
  ContentSecurityPolicy policy;
  bool freeze_prototype = false;
  bool global_script_interface = false;
  bool asset_protocol = false;
  bool per_page_policy_additions = true;  // script hashes and style nonces when serving a page
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct ApplicationConfig {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;
  std::string frontend_dist;  // relative to the launcher's source folder
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
  // The plugin-settings value of the updater, as the shell receives it.
  std::string updater_plugin_json() const;
};

// The window labelled "main", found by label.
runtime::Result<const WindowConfig*> main_window(const ApplicationConfig& config);

ApplicationConfig application_config(const WebHosts& hosts);

}  // namespace orvalinde_launcher
