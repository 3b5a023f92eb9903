#pragma once
// Everything the desktop shell is started with, built once per process
// before the shell exists and kept unchanged until the process ends.

#include <cstdint>
#include <span>

#include "launcher/context/application_config.hpp"
#include "launcher/context/embedded_asset_table.hpp"
#include "launcher/context/package_identity.hpp"
#include "launcher/context/page_permissions.hpp"

namespace orvalinde_launcher {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, in the program image
};

struct ApplicationContext {
  ApplicationConfig config;
  PackageIdentity package;
  WindowIcon default_window_icon;
  EmbeddedAssetTable assets;
  PagePermissionTable permissions;
};

// Builds the whole context from what this build compiled in.
ApplicationContext context();

// The builder behind context(), for the given hosts and generated tables.
ApplicationContext generate_context(const WebHosts& hosts, AssetTableData assets, std::span<const std::uint8_t> icon_rgba);

}  // namespace orvalinde_launcher
