/*
 * Assembles what the shell starts with from a host list, the generated asset tables and the icon
 * pixels; the page policy goes from the configuration into the asset table, and the permissions
 * come from the same hosts.
 */
#include "launcher/context/application_context.hpp"

#include "launcher/context/embedded_assets.hpp"

namespace orvalinde_launcher {

ApplicationContext generate_context(const WebHosts& hosts, AssetTableData assets, std::span<const std::uint8_t> icon_rgba) {
  auto config = application_config(hosts);
  PackageIdentity package{
      .name = config.product_name,
      .version = config.version,
      .authors = {},
      .description = "Orvalinde Launcher - the launcher's desktop shell.",
      .package_name = "orvalinde-launcher",
  };
  // Copied before config is moved below, so the configuration and the asset table each hold a
  // policy.
  auto policy = config.security.policy;
  return ApplicationContext{
      .config = std::move(config),
      .package = std::move(package),
      .default_window_icon = {256, 256, icon_rgba},
      .assets = EmbeddedAssetTable(assets, std::move(policy)),
      .permissions = PagePermissionTable(hosts),
  };
}

ApplicationContext context() { return generate_context(web_hosts(), embedded_asset_data(), embedded_icon_rgba()); }

}  // namespace orvalinde_launcher
