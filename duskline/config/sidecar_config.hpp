#pragma once
// SidecarConfig: the agent's built-in configuration. The only outside input
// is the machine-wide data folder of the platform layer's known folders.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace duskline::config {

struct SidecarConfig {
  std::string registry_base_url;  // scheme and host only, no trailing slash
  std::string os;
  std::string arch;
  std::filesystem::path data_root;

  // The defaults; `env` supplies the known folders. Cannot fail.
  static SidecarConfig defaults(const platform::EnvLookup& env);

  static std::filesystem::path metadata_dir(const std::filesystem::path& data_root);
  static std::filesystem::path work_dir(const std::filesystem::path& data_root);
  static std::filesystem::path runtime_dependencies_root(const std::filesystem::path& data_root);
  static std::filesystem::path runtime_dependencies_dir(const std::filesystem::path& data_root, std::string_view name);
};

// The product registry's endpoint.
inline constexpr std::string_view kRegistryBaseUrl = "https://registry.orvalinde.net";

}  // namespace duskline::config
