#pragma once
// Where the launcher's folders and files lie: the local application-data
// root, the launcher data folder with its Config and Logs folders, the agent
// executable and the game client's configuration folder. Every call looks at
// the environment and the file system afresh; nothing is cached.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/environment.hpp"
#include "platform/paths/path_text.hpp"

namespace launcher::paths {

inline constexpr std::string_view kDataFolderName = "ProjectOrvalinde";
inline constexpr std::string_view kSettingsFileName = "OrvalindeLauncherSettings.json";
inline constexpr std::string_view kDesktopLogFileName = "Orvalinde Launcher.log";
inline constexpr std::string_view kAgentExecutableName = "duskline";

// The local application-data root as text: LOCALAPPDATA when it holds more
// than white space; else USERPROFILE + AppData + Local; then, for Windows,
// HOME + AppData + Local and at last "."; for Posix the platform's per-user
// local data folder (never relative).
std::string local_app_data_text(platform::paths::Flavour flavour, const platform::EnvLookup& env);
std::filesystem::path local_app_data(const Environment& environment);

// Local root + ProjectOrvalinde, then APPDATA + ProjectOrvalinde when APPDATA
// is set and not blank.
std::vector<std::filesystem::path> data_dir_candidates(const Environment& environment);

// The first candidate that holds the settings file; else the first whose
// Config folder can be created (it is created); else the first candidate.
std::filesystem::path data_dir(const Environment& environment);
std::filesystem::path settings_path(const Environment& environment);
std::filesystem::path config_dir(const Environment& environment);
std::filesystem::path log_dir(const Environment& environment);
std::filesystem::path agent_logs_dir(const Environment& environment);

// The folder of the running executable, or the operating system's message.
std::expected<std::filesystem::path, std::string> launcher_directory(const Environment& environment);
// The agent beside the launcher executable.
std::expected<std::filesystem::path, std::string> agent_executable(const Environment& environment);

// A path as UTF-8 text for the web interface; invalid bytes become U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// Answers whether a path names a directory (following links).
using IsDirectory = std::function<bool(const std::string& path)>;
IsDirectory real_is_directory();

// "Orvalinde", or the game's project folder found in the install root.
std::string client_project_folder(platform::paths::Flavour flavour, const std::optional<std::string>& install_root,
                                  const IsDirectory& is_directory);

// The game client's configuration folder for an install root and product
// profile ("Editor" and "Development" keep it in the install; every other case
// under the local application-data root).
std::string client_config_dir(platform::paths::Flavour flavour, std::string_view local_app_data,
                              const std::optional<std::string>& install_root,
                              const std::optional<std::string>& profile, const IsDirectory& is_directory);

}  // namespace launcher::paths
