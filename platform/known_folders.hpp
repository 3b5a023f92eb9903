#pragma once
// Known folders: where machine-wide and per-user data, settings and
// temporary files live. The Windows folder variables win when they are set
// (ProgramData, LOCALAPPDATA, APPDATA, TEMP); otherwise the XDG locations and
// the home folder serve. A candidate that is unset, empty, not valid UTF-8 or
// not an absolute path is skipped, so the result is never empty or relative.
//
// The environment is read through an EnvLookup so that tests point the
// folders at a temporary folder without touching the process environment.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace platform {

enum class KnownFolder {
  ProgramData,     // machine-wide application data
  LocalAppData,    // per-user data that stays on this machine (logs, caches)
  RoamingAppData,  // per-user settings
  Temp,            // temporary files
};

std::filesystem::path known_folder(KnownFolder folder, const EnvLookup& env);

// The user's own folders in the XDG sense (Desktop, Documents, Download,
// Music, Pictures, Videos, PublicShare): each XDG_<NAME>_DIR variable, else
// its line in user-dirs.dirs under XDG_CONFIG_HOME (or HOME/.config), with
// "$HOME" expanded. A folder that cannot be named this way is left out.
std::vector<std::string> xdg_user_folders(const EnvLookup& env);

}  // namespace platform
