#pragma once
// The install-directory policy: before the agent is asked to install a game,
// the folder the player chose is accepted, steered into a product folder
// named after the slug, or refused with an error code. It keeps games out of
// system folders, library folders, OneDrive folders, file-system roots and
// the launcher's own folder, and accepts folders that already hold an
// installation. Nothing is created, changed or logged.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/distribution/distribution.hpp"
#include "launcher/core/environment.hpp"
#include "launcher/core/install_policy/directory_query.hpp"
#include "platform/paths/path_text.hpp"

namespace launcher::install_policy {

using platform::paths::Flavour;

enum class DirectoryState { Missing, Empty, NonEmpty };

// Either an error code or an accepted folder.
struct Resolution {
  std::optional<std::string> error_code;
  std::string resolved_path;
  bool adjusted_to_slug = false;

  static Resolution error(std::string code) { return Resolution{std::move(code), {}, false}; }
  bool ok() const { return !error_code; }
  // {"ok": false, "errorCode": ...} or {"ok": true, "resolvedPath": ..., "adjustedToSlug": ...}.
  nlohmann::json to_json() const;
};

// What the policy looks at, fixed for one call.
struct PolicyContext {
  Flavour flavour;
  const DirectoryQuery& fs;
  std::vector<std::string> protected_directories;
  std::optional<std::string> launcher_directory;
  // The launcher executable's name, lower case ("orvalinde launcher.exe" on
  // Windows, "orvalinde launcher" on Linux).
  std::string launcher_marker;
};

inline constexpr std::string_view kInstallMarker = "orvalinde.ok";

// The shell's known folders a game must stay out of (Windows: Desktop,
// Documents, Downloads, Music, Pictures, Videos, Public Desktop, Public
// Documents; Posix: the XDG user folders, platform::xdg_user_folders), each
// when it can be named.
using KnownUserFolders = std::function<std::vector<std::string>()>;

std::vector<std::string> protected_directories(Flavour flavour, const platform::EnvLookup& env,
                                               const KnownUserFolders& known);

std::vector<std::string> slug_variants(std::string_view slug);

// The trimmed path, or an error code.
std::expected<std::string, std::string> validate_install_path(Flavour flavour, std::string_view path,
                                                             const std::vector<std::string>& protected_dirs);
// A DirectoryState, or an error code.
std::expected<DirectoryState, std::string> probe_directory(const DirectoryQuery& fs, const std::string& path);
// Whether the folder lists an entry of that name (lower-cased), or an error code.
std::expected<bool, std::string> directory_contains_marker(const DirectoryQuery& fs, const std::string& path,
                                                          std::string_view marker);

Resolution adjust_to_slug(const PolicyContext& ctx, const std::string& requested, const std::string& slug);
Resolution check_fallback_candidate(const PolicyContext& ctx, const std::string& requested,
                                    const std::string& candidate, bool strict);
Resolution resolve_in_launcher_directory(const PolicyContext& ctx, const std::string& requested,
                                         const std::string& slug, const std::string& launcher_dir);
Resolution resolve_install_directory(const PolicyContext& ctx, distribution::Distribution distribution,
                                     std::string_view requested_path, std::string_view product_slug);

std::string default_install_directory(Flavour flavour, distribution::Distribution distribution,
                                      std::string_view launcher_dir, std::string_view local_app_data,
                                      std::string_view slug);

// The two commands over the real file system and environment.
nlohmann::json resolve_install_directory_command(const Environment& environment,
                                                 distribution::Distribution distribution,
                                                 std::string_view requested_path, std::string_view product_slug);
std::expected<std::string, std::string> get_default_install_directory_command(
    const Environment& environment, distribution::Distribution distribution, std::string_view product_slug);

}  // namespace launcher::install_policy
