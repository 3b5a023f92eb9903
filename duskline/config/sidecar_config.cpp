/*
 * Builds the configuration from fixed defaults and environment lookups, and derives the working
 * folders from a given data root. The path functions only compose paths and create nothing on
 * disk.
 */
#include "duskline/config/sidecar_config.hpp"

#include "duskline/config/path_names.hpp"

namespace duskline::config {

SidecarConfig SidecarConfig::defaults(const platform::EnvLookup& env) {
  SidecarConfig c;
  c.registry_base_url = std::string(kRegistryBaseUrl);
  if (const auto url = env(kRegistryUrlVariable); url && !url->empty()) {
    std::string_view u = *url;
    while (u.ends_with('/')) u.remove_suffix(1);
    c.registry_base_url = std::string(u);
  }
  c.os = "windows";
  c.arch = "x86_64";
  c.data_root = platform::known_folder(platform::KnownFolder::ProgramData, env) / "ProjectOrvalinde";
  const auto key = env(kManifestPublicKeyVariable);
  if (key && !key->empty()) c.manifest_public_key = std::filesystem::path(*key);
  return c;
}

std::filesystem::path SidecarConfig::metadata_dir(const std::filesystem::path& root) { return root / "Metadata"; }
std::filesystem::path SidecarConfig::work_dir(const std::filesystem::path& root) { return root / "Work"; }
std::filesystem::path SidecarConfig::runtime_dependencies_root(const std::filesystem::path& root) {
  return work_dir(root) / "RuntimeDependencies";
}
errors::AgentResult<std::filesystem::path> SidecarConfig::runtime_dependencies_dir(const std::filesystem::path& root,
                                                                                  std::string_view product_slug) {
  // The check must precede the join: std::filesystem drops the left side when the right side is an
  // absolute path, and ".." would lead out of the folder.
  if (auto usable = check_slug(SlugUse::ProductFolder, product_slug); !usable) return std::unexpected(std::move(usable.error()));
  return runtime_dependencies_root(root) / std::filesystem::path(product_slug);
}

}  // namespace duskline::config
