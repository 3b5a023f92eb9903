/*
 * Works out where a product's settings file lives: a checked relative path and, when an install
 * root is known, the full path below a Saved/Config folder. The text is validated before the
 * environment or the disk is consulted. The profile then picks the base folder.
 */
#include "duskline/unreal_ini_config/location.hpp"

#include <vector>

#include "platform/paths/path_text.hpp"
#include "runtime/ascii.hpp"

namespace duskline::unreal_ini_config {

namespace {

errors::CodedError refused(std::string message) { return {errors::ErrorCode::InvalidRequest, std::move(message), std::nullopt}; }

// A status that cannot be read counts as no folder, so the caller's search moves on to its next
// name.
bool is_directory(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto status = fs.symlink_status(path);
  if (!status) return false;
  if (status->kind == platform::EntryKind::Directory) return true;
  // A link counts when what it leads to can be listed as a folder.
  return status->kind == platform::EntryKind::Symlink && fs.list_directory(path).has_value();
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir(const platform::EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA")) return std::filesystem::path(*local);
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile) / "AppData" / "Local";
  return std::nullopt;
}

// The order of kGameFolders is the order of preference. Its first name is also the answer when
// none exists, so a path can be built before the folder is there.
std::string game_folder_name(platform::FileSystem& fs, const std::filesystem::path& install_root) {
  for (auto name : kGameFolders)
    if (is_directory(fs, install_root / name)) return std::string(name);
  return std::string(kGameFolders[0]);
}

std::expected<UnrealIniLocation, errors::CodedError> resolve_settings_path(registry_client::ProductProfile profile,
                                                                           const std::optional<std::filesystem::path>& install_root,
                                                                           const std::optional<std::string>& file,
                                                                           const platform::EnvLookup& env, platform::FileSystem& fs) {
  using registry_client::ProductProfile;
  // `input` keeps the spelling as given for the messages, while `text` gets forward slashes. A
  // file that is given but blank is refused below, not replaced by the default.
  const std::string input(platform::paths::trim_unicode(file ? std::string_view(*file) : kDefaultSettingsFile));
  std::string text = input;
  for (auto& c : text)
    if (c == '\\') c = '/';
  // Backslashes are already converted, so a leading one is caught here too. The colon test stops
  // drive letters, and ".." is refused even inside a name such as "a..b.ini".
  if (text.empty() || text.starts_with('/') || text.find(':') != std::string::npos || text.find("..") != std::string::npos)
    return std::unexpected(refused("invalid Unreal ini path: " + input));
  std::vector<std::string> pieces;
  // Empty pieces are dropped: "A//B.ini" gives "A" and "B.ini".
  for (std::size_t start = 0; start <= text.size();) {
    const auto slash = std::min(text.find('/', start), text.size());
    if (slash > start) pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  for (const auto& p : pieces)
    if (p == ".") return std::unexpected(refused("Unreal ini path contains traversal segment: " + input));
  // A lone file name gets a platform folder: "Game.ini" becomes "WindowsEditor/Game.ini" for the
  // editor and "Windows/Game.ini" otherwise.
  if (pieces.size() == 1) pieces.insert(pieces.begin(), profile == ProductProfile::Editor ? "WindowsEditor" : "Windows");
  // Lowered only for the test, so "Game.INI" passes and keeps its case in the path.
  const std::string last = runtime::ascii::lower(pieces.back());
  if (last.size() <= 3 || !last.ends_with(".ini"))
    return std::unexpected(refused("Unreal settings file must be an .ini file: " + input));
  UnrealIniLocation location;
  for (std::size_t i = 0; i < pieces.size(); ++i) location.relative += (i ? "/" : "") + pieces[i];
  // Without an install root `path` stays unset, which read answers with no lines.
  if (!install_root) return location;

  std::filesystem::path saved;
  switch (profile) {
    // These two keep settings in the user's local data folder; the install root serves only to
    // find the game folder's name.
    case ProductProfile::Live:
    case ProductProfile::Test: {
      auto base = local_app_data_dir(env);
      if (!base) return std::unexpected(refused("LOCALAPPDATA is required for Unreal settings"));
      saved = *base / game_folder_name(fs, *install_root) / "Saved";
      break;
    }
    case ProductProfile::Development:
      saved = *install_root / game_folder_name(fs, *install_root) / "Saved";
      break;
    case ProductProfile::Editor:
      saved = *install_root / "ProjectBundle" / "Saved";
      break;
  }
  location.path = saved / "Config" / location.relative;
  return location;
}

}  // namespace duskline::unreal_ini_config
