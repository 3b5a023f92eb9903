#pragma once
// Where a product's game configuration file lies. The requested file
// (default "GameUserSettings.ini") is a path below the game's Config
// folder: "\" is read as "/", empty pieces are dropped, a bare file name
// gets the platform folder ("WindowsEditor" for the Editor profile,
// "Windows" otherwise); it must be relative, free of ":" and "..", and name
// an .ini file. The game's Saved folder: the local application-data folder
// (LOCALAPPDATA, else USERPROFILE/AppData/Local) for Live and Test, the
// install root for Development, the root's ProjectBundle for Editor; the
// game folder is "Orvalinde" unless only "DED_Uvodud" exists in the root.
//
// Every refusal is invalid_request: "invalid Unreal ini path: <input>",
// "Unreal ini path contains traversal segment: <input>", "Unreal settings
// file must be an .ini file: <input>", "LOCALAPPDATA is required for
// Unreal settings"; <input> is the trimmed request as sent.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "duskline/errors/coded_error.hpp"
#include "duskline/registry_client/product_profile.hpp"
#include "platform/environment.hpp"
#include "platform/file_system/file_system.hpp"

namespace duskline::unreal_ini_config {

inline constexpr std::string_view kDefaultSettingsFile = "GameUserSettings.ini";
inline constexpr std::string_view kGameFolders[] = {"Orvalinde", "DED_Uvodud"};

struct UnrealIniLocation {
  std::string relative;                      // pieces joined by "/", e.g. "Windows/GameUserSettings.ini"
  std::optional<std::filesystem::path> path;  // none without an install root
};

// LOCALAPPDATA, else USERPROFILE/AppData/Local, else none.
std::optional<std::filesystem::path> local_app_data_dir(const platform::EnvLookup& env);

// The game folder name for an install root: "Orvalinde" when it holds a
// folder of that name (a link to a folder counts), else "DED_Uvodud" when
// it holds that one, else "Orvalinde".
std::string game_folder_name(platform::FileSystem& fs, const std::filesystem::path& install_root);

std::expected<UnrealIniLocation, errors::CodedError> resolve_settings_path(registry_client::ProductProfile profile,
                                                                           const std::optional<std::filesystem::path>& install_root,
                                                                           const std::optional<std::string>& file,
                                                                           const platform::EnvLookup& env, platform::FileSystem& fs);

}  // namespace duskline::unreal_ini_config
