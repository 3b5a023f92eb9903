/*
 * Derives each folder from environment variables and from what exists on disk. The local root and
 * APPDATA give the candidate data folders, data_dir picks one of them, and the settings, config
 * and log paths are built on that choice. Because the choice is made again on each call, the
 * answer can change once a settings file appears. Asking for one of these paths can also create a
 * Config folder. The client folder functions work on plain text with a given flavour and reach the
 * disk through the passed-in IsDirectory.
 */
#include "launcher/core/paths/launcher_paths.hpp"

#include <system_error>

#include "platform/process_text.hpp"

namespace launcher::paths {
namespace {

using platform::paths::Flavour;

// A variable that is not valid UTF-8 counts as unset, so callers move on to their next source.
std::optional<std::string> valid_var(const platform::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string join3(Flavour flavour, std::string_view base, std::string_view a, std::string_view b) {
  return platform::paths::join(flavour, platform::paths::join(flavour, base, a), b);
}

}  // namespace

std::string local_app_data_text(Flavour flavour, const platform::EnvLookup& env) {
  if (auto v = valid_var(env, "LOCALAPPDATA"); v && !platform::paths::is_blank(*v)) return *v;
  if (auto v = valid_var(env, "USERPROFILE")) return join3(flavour, *v, "AppData", "Local");
  if (flavour == Flavour::Windows) {
    if (auto v = valid_var(env, "HOME")) return join3(flavour, *v, "AppData", "Local");
    return ".";
  }
  // Reached for the Posix flavour, where HOME is not consulted here but left to the platform's own
  // lookup.
  return platform::known_folder(platform::KnownFolder::LocalAppData, env).string();
}

std::filesystem::path local_app_data(const Environment& environment) {
  return std::filesystem::path(local_app_data_text(platform::paths::native_flavour(), environment.env));
}

std::vector<std::filesystem::path> data_dir_candidates(const Environment& environment) {
  std::vector<std::filesystem::path> out{local_app_data(environment) / kDataFolderName};
  if (auto v = valid_var(environment.env, "APPDATA"); v && !platform::paths::is_blank(*v)) {
    out.push_back(std::filesystem::path(*v) / kDataFolderName);
  }
  return out;
}

std::filesystem::path data_dir(const Environment& environment) {
  const auto candidates = data_dir_candidates(environment);
  // All candidates are searched for a settings file before a folder is created, so an existing
  // file under APPDATA wins over an empty local folder. Links are not followed: a dangling link at
  // the settings name still selects its folder.
  for (const auto& c : candidates) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(c / "Config" / kSettingsFileName, ec);
    if (!ec) return c;
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    std::filesystem::create_directories(c / "Config", ec);
    // The error code decides, not the return value, which is false when the folder already exists.
    if (!ec) return c;
  }
  // The list always holds the local root's entry, so front() is valid. The folder may not exist in
  // this case, and callers that write must handle that.
  return candidates.front();
}

std::filesystem::path settings_path(const Environment& environment) {
  return data_dir(environment) / "Config" / kSettingsFileName;
}

std::filesystem::path config_dir(const Environment& environment) { return settings_path(environment).parent_path(); }

std::filesystem::path log_dir(const Environment& environment) { return data_dir(environment) / "Logs"; }

std::filesystem::path agent_logs_dir(const Environment& environment) { return log_dir(environment) / "Agents"; }

std::expected<std::filesystem::path, std::string> launcher_directory(const Environment& environment) {
  return environment.launcher_directory;
}

std::expected<std::filesystem::path, std::string> agent_executable(const Environment& environment) {
  auto dir = launcher_directory(environment);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kAgentExecutableName;
}

std::string path_to_string(const std::filesystem::path& path) { return platform::utf8_lossy(path.native()); }

// An error, such as a missing path, answers false instead of throwing.
IsDirectory real_is_directory() {
  return [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  };
}

// "Orvalinde" is tried first and wins when both folders exist; it is also the answer when neither
// does.
std::string client_project_folder(Flavour flavour, const std::optional<std::string>& install_root,
                                  const IsDirectory& is_directory) {
  if (!install_root) return "Orvalinde";
  if (is_directory(platform::paths::join(flavour, *install_root, "Orvalinde"))) return "Orvalinde";
  if (is_directory(platform::paths::join(flavour, *install_root, "DED_Uvodud"))) return "DED_Uvodud";
  return "Orvalinde";
}

std::string client_config_dir(Flavour flavour, std::string_view local_app_data,
                              const std::optional<std::string>& install_root,
                              const std::optional<std::string>& profile, const IsDirectory& is_directory) {
  std::optional<std::string> root;
  // A blank root counts as none, and otherwise the trimmed text is used for the lookup and the
  // result alike.
  if (install_root && !platform::paths::is_blank(*install_root)) {
    root = std::string(platform::paths::trim(*install_root));
  }
  using platform::paths::join;
  if (root && profile == "Editor") return join(flavour, join3(flavour, *root, "ProjectBundle", "Saved"), "Config");
  // With root /games/o holding just DED_Uvodud, this gives /games/o/DED_Uvodud/Saved/Config. An
  // absent profile compares unequal to both names and falls through.
  if (root && profile == "Development") {
    return join(flavour, join3(flavour, *root, client_project_folder(flavour, root, is_directory), "Saved"), "Config");
  }
  // The install root still picks the project folder's name here, although the path lies under the
  // local root.
  return join(flavour, join3(flavour, local_app_data, client_project_folder(flavour, root, is_directory), "Saved"),
              "Config");
}

}  // namespace launcher::paths
