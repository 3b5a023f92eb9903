#pragma once
// The install-root policy: whether a folder a player chose may hold a game,
// before the agent writes anything there. It refuses text that is not a
// usable absolute path, folders of the system or of the user's profile
// (system folders, Desktop, Documents, OneDrive and the like), and folders
// inside the launcher's own installation other than its game folders
// (<launcher>\resources\<game>). The rules are written once over the path
// grammar: the Windows form runs in tests over an in-memory file system, the
// agent runs the host form.
//
// The functions touch the file system through `PolicyContext::fs` and run
// synchronously; callers run them on the blocking pool (async.hpp). No state
// is kept between calls.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duskline/errors/agent_error.hpp"
#include "platform/environment.hpp"
#include "platform/file_system/file_system.hpp"
#include "platform/paths/path_grammar.hpp"

namespace duskline::operations::install_root_policy {

using platform::paths::Flavour;

// What the rules look at, fixed for one call.
struct PolicyContext {
  Flavour flavour = Flavour::Posix;
  platform::FileSystem* fs = nullptr;
  platform::EnvLookup env;
  // The shell's known folders a game must stay out of (Windows: Desktop,
  // Documents, Downloads, Music, Pictures, Videos, Public Desktop, Public
  // Documents; host: the XDG user folders), each when it can be named.
  std::function<std::vector<std::string>()> known_folders;
  // Lower-case names of the launcher's executable that mark its folder.
  std::vector<std::string> launcher_executables;
};

// The host form over the real file system, the given environment and its
// XDG user folders; the launcher folder holds "orvalinde launcher.exe" or
// "orvalinde launcher".
PolicyContext host_policy(platform::EnvLookup env);

// The trimmed text the later checks and messages use, unchanged otherwise.
struct ValidatedInstallRoot {
  std::string text;
  bool operator==(const ValidatedInstallRoot&) const = default;
};

enum class InstallRootState { Missing, Empty, NonEmpty };

struct LauncherDirectory {
  std::string path;
  // The root's folded name components below the launcher folder.
  std::vector<std::string> relative_components;
};

inline constexpr std::string_view kInstallMarkerName = "orvalinde.ok";

// The refusal of a protected or misplaced root, naming it.
errors::AgentError forbidden_error(std::string_view root);

// Trims Unicode white space; refuses (invalid_request) an empty text ("install_root
// is empty"), a path that is not absolute ("install_root must be an absolute
// path") and a ".." component ("install_root must not contain '..' path
// segments").
errors::AgentResult<ValidatedInstallRoot> validate_install_root(Flavour flavour, std::string_view text);

// The name components; ASCII-lower-cased in the Windows form.
std::vector<std::string> lowercase_components(Flavour flavour, std::string_view path);

// The location keys of the protected folders: the known folders, the
// OneDrive variables, USERPROFILE's Desktop, Documents, Downloads, Music,
// Pictures and Videos, PUBLIC's Desktop and Documents. A candidate that is
// unset, not absolute, without a name or without a key is left out.
std::vector<std::string> protected_locations(const PolicyContext& ctx);

// Refuses (install_root_forbidden) a root below a system folder, a root that
// is one of the container folders itself, a root at or inside a protected
// folder, and a root with a OneDrive folder in it.
errors::AgentResult<void> forbidden_locations(const PolicyContext& ctx, std::string_view root,
                                             const std::vector<std::string>& components);

// validate_install_root, a root without a name refused, forbidden_locations.
errors::AgentResult<ValidatedInstallRoot> enforce_install_root_policy(const PolicyContext& ctx, std::string_view text);

// The slug trimmed and ASCII-lower-cased, then with "-" made "_" when that
// differs.
std::vector<std::string> product_folder_names(std::string_view slug);

// The chosen folder when its last name is one of the product folder names,
// else the folder joined with the slug as given; then the policy.
errors::AgentResult<ValidatedInstallRoot> join_product_folder(const PolicyContext& ctx, std::string_view folder,
                                                             std::string_view slug);

// What the folder holds, looked at without following links: a link, a file
// or anything else that is not a folder is "install_root must reference a
// directory" (invalid_request). Errors: "reading install_root metadata
// <folder>", "reading install_root directory <folder>", "probing
// install_root directory <folder>".
errors::AgentResult<InstallRootState> probe_install_root(const PolicyContext& ctx, std::string_view folder);

// Whether an entry's ASCII-lower-cased name is one of `names`. Errors
// "reading install_root directory <folder>", "enumerating install_root
// directory <folder>".
errors::AgentResult<bool> directory_contains_any(const PolicyContext& ctx, std::string_view folder,
                                                const std::vector<std::string>& names);

// The root itself, then each parent up to the root of its drive or share:
// the first existing folder holding the launcher's executable. Each existing
// folder is probed and searched in one listing of its names; the errors are
// probe_install_root's, then directory_contains_any's.
errors::AgentResult<std::optional<LauncherDirectory>> find_launcher_directory(const PolicyContext& ctx,
                                                                             std::string_view root);

// Inside a launcher folder only <launcher>/resources/<game>[/...] is
// accepted, <game> none of native, web-app, app.asar.unpacked.
errors::AgentResult<void> verify_launcher_placement(const PolicyContext& ctx, std::string_view root);

// The policy, the launcher placement, then the folder created with its
// parents ("creating install root <root>"); the trimmed root.
errors::AgentResult<std::string> check_launcher_paths(const PolicyContext& ctx, std::string_view text);

// Every entry equal to `a` or `b` (byte for byte) removed, then `b` put first.
void record_install_root(std::vector<std::string>& roots, std::string_view a, std::string_view b);

}  // namespace duskline::operations::install_root_policy
