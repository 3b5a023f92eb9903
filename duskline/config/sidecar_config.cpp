#include "duskline/config/sidecar_config.hpp"

#include "patcher/patch/manifest/public_key.hpp"

namespace duskline::config {

std::filesystem::path default_manifest_public_key() {
#ifdef ORV_DEFAULT_MANIFEST_PUBLIC_KEY
  return ORV_DEFAULT_MANIFEST_PUBLIC_KEY;
#else
  return patcher::patch::default_manifest_key_settings().public_key_file;
#endif
}

SidecarConfig SidecarConfig::defaults(const platform::EnvLookup& env) {
  SidecarConfig c;
  c.registry_base_url = std::string(kRegistryBaseUrl);
  c.os = "windows";
  c.arch = "x86_64";
  c.data_root = platform::known_folder(platform::KnownFolder::ProgramData, env) / "ProjectOrvalinde";
  const auto key = env(kManifestPublicKeyVariable);
  c.manifest_public_key = key && !key->empty() ? std::filesystem::path(*key) : default_manifest_public_key();
  return c;
}

std::filesystem::path SidecarConfig::metadata_dir(const std::filesystem::path& root) { return root / "Metadata"; }
std::filesystem::path SidecarConfig::work_dir(const std::filesystem::path& root) { return root / "Work"; }
std::filesystem::path SidecarConfig::runtime_dependencies_root(const std::filesystem::path& root) {
  return work_dir(root) / "RuntimeDependencies";
}
std::filesystem::path SidecarConfig::runtime_dependencies_dir(const std::filesystem::path& root, std::string_view name) {
  return runtime_dependencies_root(root) / std::filesystem::path(name);
}

}  // namespace duskline::config
