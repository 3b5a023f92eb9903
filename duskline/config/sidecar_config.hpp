#pragma once
// SidecarConfig: the agent's built-in configuration. Outside inputs: the
// machine-wide data folder of the platform layer's known folders, and two
// settings that replace a default (the registry's endpoint, the manifest key).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "duskline/errors/agent_error.hpp"
#include "platform/known_folders.hpp"

namespace duskline::config {

struct SidecarConfig {
  std::string registry_base_url;  // scheme and host only, no trailing slash
  std::string os;
  std::string arch;
  std::filesystem::path data_root;
  // The DER file (PKCS#1 RSAPublicKey) of the key that signs release
  // manifests: DUSKLINE_MANIFEST_PUBLIC_KEY; unset, the key compiled into the
  // program serves.
  std::optional<std::filesystem::path> manifest_public_key;

  // The defaults; `env` supplies the known folders. Cannot fail.
  static SidecarConfig defaults(const platform::EnvLookup& env);

  static std::filesystem::path metadata_dir(const std::filesystem::path& data_root);
  static std::filesystem::path work_dir(const std::filesystem::path& data_root);
  static std::filesystem::path runtime_dependencies_root(const std::filesystem::path& data_root);
  // The product's installer workspace; refused for a slug that is not one
  // plain folder name (path_names.hpp).
  static errors::AgentResult<std::filesystem::path> runtime_dependencies_dir(const std::filesystem::path& data_root,
                                                                             std::string_view product_slug);
};

// Names the manifest public key file.
inline constexpr std::string_view kManifestPublicKeyVariable = "DUSKLINE_MANIFEST_PUBLIC_KEY";

// The product registry's endpoint; DUSKLINE_REGISTRY_URL replaces it (tests
// point it at a local double), trailing "/" removed.
inline constexpr std::string_view kRegistryBaseUrl = "https://registry.orvalinde.net";
inline constexpr std::string_view kRegistryUrlVariable = "DUSKLINE_REGISTRY_URL";

}  // namespace duskline::config
