/*
 * Works out the installer context for one run, stopping at the first error. The order matters
 * because each result feeds the next: the user's SID selects the registry data, the registry
 * yields candidate locations, these yield the directory, the directory decides the scope, and
 * machine scope replaces some of the folders read earlier. Legacy detection and elevation come
 * last, as they need the final directory.
 */
#include "stepwell/engine/gather.hpp"

#include "stepwell/engine/failure.hpp"

#include "stepwell/engine/access.hpp"
#include "stepwell/windows/files.hpp"
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/text.hpp"

namespace stepwell {
namespace {

using windows::join_path;

constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kLauncherKey = "Software\\Orvalinde\\Orvalinde Launcher";
constexpr const char* kLegacyKey = "Software\\3b8e27c4-90d1-5f26-a7c3-61d0e4b95a28";

// A missing, empty or relative value is refused with one message, while a failed registry read
// keeps its own text.
std::expected<std::string, std::string> shell_folder(windows::Platform& p, RegistryScope scope, std::string_view sid,
                                                     std::string_view name) {
  auto text = windows::registry::read_string(p.registry, scope, sid, kShellFolders, name);
  if (!text) return std::unexpected(text.error());
  if (!*text || (*text)->empty() || !windows::is_absolute(**text)) return fail("Original user folders are unavailable.");
  return **text;
}

// Has three outcomes: a missing or empty value gives an empty optional, meaning no candidate; a
// usable path comes back normalized; an invalid path is an error that ends the gathering instead
// of falling through to the next candidate.
std::expected<std::optional<std::string>, std::string> read_install_location(windows::Platform& p, RegistryScope scope,
                                                                             std::string_view sid, std::string_view key,
                                                                             std::string_view name) {
  auto text = windows::registry::read_string(p.registry, scope, sid, key, name);
  if (!text) return std::unexpected(text.error());
  if (!*text || (*text)->empty()) return std::optional<std::string>();
  auto normal = windows::validate_installation_path(**text);
  if (!normal) return std::unexpected(normal.error());
  return std::optional<std::string>(*normal);
}

// A failed listing is an error and not "empty", since an empty directory is one the installer may
// take over.
std::expected<bool, std::string> directory_has_entries(windows::FileSystem& fs, std::string_view path) {
  auto names = fs.list_directory(path);
  if (!names) return fail("Cannot inspect the installation directory: " + windows::os_error(names.error().code));
  return !names->empty();
}

// Normalizes first, so the reparse point check looks at the very path that is returned.
std::expected<std::string, std::string> checked_directory(windows::FileSystem& fs, std::string_view path) {
  auto normal = windows::validate_installation_path(path);
  if (!normal) return std::unexpected(normal.error());
  if (auto ok = windows::reject_reparse_points(fs, *normal); !ok) return std::unexpected(ok.error());
  return *normal;
}

// An absent candidate matches no directory.
bool equals(const std::optional<std::string>& candidate, std::string_view directory) {
  return candidate && windows::paths_equal(*candidate, directory);
}

}  // namespace

std::optional<std::string> choose_install_location(const std::optional<std::string>& preferred,
                                                   const InstallCandidates& c) {
  // An explicit choice wins outright. Otherwise user scope goes before machine scope, and current
  // before legacy within each: with legacy_user and current_machine both set, legacy_user is
  // taken.
  if (preferred) return preferred;
  for (const auto* candidate : {&c.current_user, &c.legacy_user, &c.current_machine, &c.legacy_machine})
    if (*candidate) return *candidate;
  return std::nullopt;
}

// With SystemDrive set to "D:" the path starts with "D:\"; without the variable it falls back to
// "C:".
std::string default_install_location(const windows::Environment& environment) {
  auto drive = environment.get("SystemDrive");
  return (drive ? windows::utf8_lossy(*drive) : std::string("C:")) + "\\Orvalinde\\Launcher";
}

// Unset variables are skipped, so the list can be empty; is_machine_installation then rests on the
// registry candidates alone.
std::vector<std::string> program_files_roots(const windows::Environment& environment) {
  std::vector<std::string> roots;
  for (auto name : {"ProgramW6432", "ProgramFiles(x86)"})
    if (auto v = environment.get(name)) roots.push_back(*v);
  return roots;
}

bool is_machine_installation(std::string_view directory, const InstallCandidates& c,
                             const std::vector<std::string>& roots) {
  // What the registry says outranks where the directory lies. Machine candidates are tested first,
  // so a directory registered in both scopes counts as machine.
  if (equals(c.legacy_machine, directory) || equals(c.current_machine, directory)) return true;
  if (equals(c.legacy_user, directory) || equals(c.current_user, directory)) return false;
  std::optional<std::string> at(directory);
  // Climbs from the directory itself towards the drive root. With the root "C:\Program Files", the
  // directory "C:\Program Files\A\B" matches on the third pass. Comparing whole paths at each
  // level keeps "C:\Program Files Extra" from matching, as a plain prefix test would not.
  while (at) {
    for (const auto& root : roots)
      if (windows::paths_equal(*at, root)) return true;
    at = windows::parent_path(*at);
  }
  return false;
}

std::expected<InstallerContext, std::string> gather_installer_context(windows::Platform& p,
                                                                     const InstallerArguments& args) {
  auto user = access::original_user_environment(p, args.original_sid, args.original_temp);
  if (!user) return std::unexpected(user.error());
  InstallerContext c;
  c.sid = user->sid;
  c.temp = user->temp;
  // The pointers lead into `c`, so the loop fills the fields in place. The lookup goes by the
  // original user's SID, not by the account this process runs under.
  const std::pair<const char*, std::string*> user_folders[] = {
      {"Local AppData", &c.local}, {"AppData", &c.roaming}, {"Desktop", &c.desktop}, {"Programs", &c.programs}};
  for (auto [name, field] : user_folders) {
    auto folder = shell_folder(p, RegistryScope::user, c.sid, name);
    if (!folder) return std::unexpected(folder.error());
    *field = *folder;
  }

  InstallCandidates cand;
  const std::tuple<RegistryScope, const char*, const char*, std::optional<std::string>*> reads[] = {
      {RegistryScope::user, kLegacyKey, "InstallLocation", &cand.legacy_user},
      {RegistryScope::machine, kLegacyKey, "InstallLocation", &cand.legacy_machine},
      {RegistryScope::user, kLauncherKey, "", &cand.current_user},
      {RegistryScope::machine, kLauncherKey, "", &cand.current_machine},
  };
  // Read even when the arguments name a directory, because is_machine_installation needs the
  // candidates later. An invalid registered path therefore fails the run in that case too.
  for (auto [scope, key, name, out] : reads) {
    auto location = read_install_location(p, scope, c.sid, key, name);
    if (!location) return std::unexpected(location.error());
    *out = *location;
  }
  // Whatever its source, the chosen path passes the same check.
  std::string chosen = choose_install_location(args.directory, cand).value_or(default_install_location(p.environment));
  auto directory = checked_directory(p.fs, chosen);
  if (!directory) return std::unexpected(directory.error());

  auto kind_of = [&](std::string_view rel) { return windows::path_kind(p.fs, join_path(*directory, rel)); };
  auto dir_kind = windows::path_kind(p.fs, *directory);
  if (!dir_kind) return std::unexpected(dir_kind.error());
  // An install must not mix its files with unrelated ones. If the directory has entries but no
  // sign of the launcher, the target moves to a subfolder; an uninstall keeps the directory as
  // chosen.
  if (!args.uninstall && *dir_kind == windows::PathKind::Directory) {
    auto exe = kind_of("Orvalinde Launcher.exe");
    if (!exe) return std::unexpected(exe.error());
    auto asar = kind_of("resources\\app.asar");
    if (!asar) return std::unexpected(asar.error());
    // Either file alone marks an existing installation, and the directory is then kept.
    if (*exe == windows::PathKind::Missing && *asar == windows::PathKind::Missing) {
      auto busy = directory_has_entries(p.fs, *directory);
      if (!busy) return std::unexpected(busy.error());
      if (*busy) {
        // The joined path is checked again because the added component may itself be a reparse
        // point.
        auto sub = checked_directory(p.fs, join_path(*directory, "Orvalinde Launcher"));
        if (!sub) return std::unexpected(sub.error());
        auto sub_kind = windows::path_kind(p.fs, *sub);
        if (!sub_kind) return std::unexpected(sub_kind.error());
        // A missing subfolder is accepted without a listing; an existing one has to be empty.
        if (*sub_kind != windows::PathKind::Missing) {
          auto sub_busy = directory_has_entries(p.fs, *sub);
          if (!sub_busy) return std::unexpected(sub_busy.error());
          if (*sub_busy) return fail("The selected directory contains unrelated files. Select an empty installation directory.");
        }
        directory = *sub;
      }
    }
  }
  c.directory = *directory;
  // Uses c.directory, so a move to the subfolder is already taken into account.
  c.scope = is_machine_installation(c.directory, cand, program_files_roots(p.environment)) ? RegistryScope::machine
                                                                                           : RegistryScope::user;
  if (c.scope == RegistryScope::machine) {
    // Replaces the user's desktop and programs folders with the common ones; local and roaming
    // stay the user's.
    for (auto [name, field] : {std::pair<const char*, std::string*>{"Common Desktop", &c.desktop},
                               {"Common Programs", &c.programs}}) {
      auto folder = shell_folder(p, RegistryScope::machine, c.sid, name);
      if (!folder) return std::unexpected(folder.error());
      *field = *folder;
    }
  }
  auto asar = p.fs.kind_following_links(join_path(c.directory, "resources\\app.asar"));
  if (!asar) return fail("Cannot inspect installer path: " + windows::os_error(asar.error().code));
  c.legacy = *asar == windows::FollowedKind::file;
  // A recovery directory counts as legacy even without app.asar, so an installation with migration
  // data left in it is still treated as a migration.
  if (!c.legacy) {
    auto recovery = p.fs.kind_following_links(join_path(c.directory, ".orvalinde-migration"));
    if (!recovery) return fail("Cannot inspect installer path: " + windows::os_error(recovery.error().code));
    c.legacy = *recovery == windows::FollowedKind::directory;
  }
  // Uninstalling skips this test, so an incomplete legacy installation does not block its own
  // removal.
  if (c.legacy && !args.uninstall) {
    auto exe = p.fs.kind_following_links(join_path(c.directory, "Orvalinde Launcher.exe"));
    if (!exe) return fail("Cannot inspect installer path: " + windows::os_error(exe.error().code));
    if (*exe != windows::FollowedKind::file) return fail("The legacy installation is incomplete; repair it before migrating.");
  }
  // Needs the final directory and scope, hence its place at the end.
  auto elevate = access::installation_requires_elevation(p, c.directory, c.scope == RegistryScope::machine, args.uninstall);
  if (!elevate) return std::unexpected(elevate.error());
  c.elevate = *elevate;
  return c;
}

}  // namespace stepwell
