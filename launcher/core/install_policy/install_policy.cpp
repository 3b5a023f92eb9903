/*
 * Decides where a product may be installed when the user picks a folder. resolve_install_directory
 * validates the text, then sends the request down one of three paths: accept it as it is, append
 * the product's slug, or apply the special rules for a launcher folder. The file system is only
 * read, through ctx.fs, so a Resolution describes the moment of the call and creates nothing.
 * Failures travel as short code strings, some of which the callers here compare and translate, so
 * renaming one changes behaviour.
 */
#include "launcher/core/install_policy/install_policy.hpp"

#include <algorithm>

#include "launcher/core/paths/launcher_paths.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_text.hpp"

namespace launcher::install_policy {
namespace {

namespace pt = platform::paths;

// Folder names under resources that a request may not enter, unless the name is the product's own
// slug.
constexpr std::array<std::string_view, 3> kReservedResourceNames{"native", "web-app", "app.asar.unpacked"};

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The flag compares normalised forms, so a difference in spelling that normalisation removes does
// not count as an adjustment.
Resolution success(const PolicyContext& ctx, const std::string& requested, const std::string& folder) {
  return Resolution{std::nullopt, folder,
                    pt::normalize_for_compare(ctx.flavour, requested) != pt::normalize_for_compare(ctx.flavour, folder)};
}

// Blank or non-UTF-8 values count as unset, so they never become part of a protected path.
std::optional<std::string> usable_var(const platform::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !platform::is_valid_utf8(*v) || pt::is_blank(*v)) return std::nullopt;
  return v;
}

}  // namespace

// A failure carries no path and a success no error code; "ok" tells the reader which members to
// expect.
nlohmann::json Resolution::to_json() const {
  if (error_code) return nlohmann::json{{"ok", false}, {"errorCode", *error_code}};
  return nlohmann::json{{"ok", true}, {"resolvedPath", resolved_path}, {"adjustedToSlug", adjusted_to_slug}};
}

// Gathers candidates from the callback and the environment first, then filters them all in one
// pass. With HOME=/home/a on the non-Windows branch, /home/a/Desktop and its five siblings are
// added, but not /home/a itself.
std::vector<std::string> protected_directories(Flavour flavour, const platform::EnvLookup& env,
                                               const KnownUserFolders& known) {
  std::vector<std::string> raw = known ? known() : std::vector<std::string>{};
  for (auto name : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    if (auto v = usable_var(env, name)) raw.push_back(*v);
  }
  if (flavour == Flavour::Windows) {
    if (auto profile = usable_var(env, "USERPROFILE")) {
      for (auto sub : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"}) {
        raw.push_back(pt::join(flavour, *profile, sub));
      }
    }
    if (auto pub = usable_var(env, "PUBLIC")) {
      for (auto sub : {"Desktop", "Documents"}) raw.push_back(pt::join(flavour, *pub, sub));
    }
  } else if (auto home = usable_var(env, "HOME")) {
    for (auto sub : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"}) {
      raw.push_back(pt::join(flavour, *home, sub));
    }
  }
  std::vector<std::string> out;
  for (const auto& entry : raw) {
    const auto trimmed = pt::trim(entry);
    // Relative entries cannot be compared with an install path, and a bare root would put every
    // path below it under protection.
    if (!pt::is_absolute(flavour, trimmed) || pt::path_components(flavour, trimmed).empty()) continue;
    auto normal = pt::normalize_for_compare(flavour, trimmed);
    if (!contains(out, normal)) out.push_back(std::move(normal));
  }
  return out;
}

// "My-Game" gives "my-game" and "my_game"; "game" gives only itself. The plain lower-case form
// comes first, which sets the search order in resolve_in_launcher_directory.
std::vector<std::string> slug_variants(std::string_view slug) {
  std::vector<std::string> out{pt::lower_case(pt::trim(slug))};
  auto underscored = out.front();
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  if (underscored != out.front()) out.push_back(std::move(underscored));
  return out;
}

// Judges the text alone, without touching the file system, and returns it trimmed. The order
// matters: the root and protected codes are caught by resolve_install_directory, which may still
// find a usable folder beneath.
std::expected<std::string, std::string> validate_install_path(Flavour flavour, std::string_view path,
                                                              const std::vector<std::string>& protected_dirs) {
  const auto t = pt::trim(path);
  if (t.empty()) return std::unexpected(std::string("empty_path"));
  if (!pt::is_absolute(flavour, t)) return std::unexpected(std::string("path_not_absolute"));
  const auto components = pt::path_components(flavour, t);
  if (components.empty()) return std::unexpected(std::string("filesystem_root_not_allowed"));
  // Refused before the folder tests, which go by a component's position and would misread a path
  // that climbs back up.
  if (contains(components, "..")) return std::unexpected(std::string("path_contains_parent_segment"));
  const std::string protected_code = "protected_directory_not_allowed";
  // Only the first component is tested, so everything below a system root is refused too.
  if (contains(pt::system_roots(flavour), components.front())) return std::unexpected(protected_code);
  // A container folder is refused only as the target itself; with two or more components this test
  // lets the path through.
  if (components.size() == 1 && contains(pt::container_folders(flavour), components.front())) {
    return std::unexpected(protected_code);
  }
  for (const auto& dir : protected_dirs) {
    if (pt::is_within_directory(flavour, t, dir)) return std::unexpected(protected_code);
  }
  // Applies at any depth, and so also catches OneDrive folders that no environment variable names.
  if (std::any_of(components.begin(), components.end(), pt::is_onedrive_name)) return std::unexpected(protected_code);
  return std::string(t);
}

std::expected<DirectoryState, std::string> probe_directory(const DirectoryQuery& fs, const std::string& path) {
  // Following links first makes a dangling link count as Missing. The second query does not
  // follow, so a link to a directory is refused as path_not_directory.
  if (!fs.query(path, /*follow=*/true)) return DirectoryState::Missing;
  const auto kind = fs.query(path, /*follow=*/false);
  if (!kind) return std::unexpected(std::string("path_unreadable"));
  if (*kind != EntryKind::Directory) return std::unexpected(std::string("path_not_directory"));
  auto names = fs.list(path);
  if (!names) return std::unexpected(std::string("path_unreadable"));
  return names->empty() ? DirectoryState::Empty : DirectoryState::NonEmpty;
}

// Looks for a direct entry whose whole name equals the marker, ignoring case. Names that are not
// valid UTF-8 are converted lossily so they can still be compared.
std::expected<bool, std::string> directory_contains_marker(const DirectoryQuery& fs, const std::string& path,
                                                           std::string_view marker) {
  auto names = fs.list(path);
  if (!names) return std::unexpected(std::string("path_unreadable"));
  const auto wanted = pt::lower_case(marker);
  return std::any_of(names->begin(), names->end(),
                     [&](const std::string& n) { return pt::lower_case(platform::utf8_lossy(n)) == wanted; });
}

// Tests a folder the policy has derived or singled out. Missing and empty folders pass in both
// modes; strict additionally demands the install marker in a non-empty one, whereas the loose mode
// accepts its contents unseen.
Resolution check_fallback_candidate(const PolicyContext& ctx, const std::string& requested,
                                    const std::string& candidate, bool strict) {
  auto valid = validate_install_path(ctx.flavour, candidate, ctx.protected_directories);
  if (!valid) return Resolution::error(valid.error());
  auto state = probe_directory(ctx.fs, candidate);
  // Renamed so that the caller can tell a blocked derived folder from a bad choice of its own.
  if (!state) return Resolution::error(state.error() == "path_not_directory" ? "fallback_not_directory" : state.error());
  if (*state != DirectoryState::NonEmpty || !strict) return success(ctx, requested, candidate);
  auto marked = directory_contains_marker(ctx.fs, candidate, kInstallMarker);
  if (!marked) return Resolution::error(marked.error());
  if (*marked) return success(ctx, requested, candidate);
  return Resolution::error("fallback_non_empty_without_markers");
}

// Avoids doubling the name: for slug "my-game", /games/my_game stays as it is, while /games
// becomes /games/my-game.
Resolution adjust_to_slug(const PolicyContext& ctx, const std::string& requested, const std::string& slug) {
  const auto components = pt::path_components(ctx.flavour, requested);
  if (!components.empty() && contains(slug_variants(slug), components.back())) {
    return success(ctx, requested, requested);
  }
  return check_fallback_candidate(ctx, requested, pt::join(ctx.flavour, requested, slug), /*strict=*/false);
}

// Handles requests at or below a launcher folder, where products belong in resources. The launcher
// folder itself, resources, or a slug-named folder directly inside are redirected there; other
// places are refused, apart from unreserved folders under resources. requested must lie within
// launcher_dir, otherwise the result is invalid_request.
Resolution resolve_in_launcher_directory(const PolicyContext& ctx, const std::string& requested,
                                         const std::string& slug, const std::string& launcher_dir) {
  const auto r = pt::normalize_for_compare(ctx.flavour, requested);
  auto l = pt::normalize_for_compare(ctx.flavour, launcher_dir);
  std::vector<std::string> rel;
  if (r != l) {
    // The trailing separator keeps /apps/launcher2 from passing as a folder inside /apps/launcher.
    if (l.empty() || l.back() != pt::separator(ctx.flavour)) l += pt::separator(ctx.flavour);
    if (!r.starts_with(l)) return Resolution::error("invalid_request");
    rel = pt::path_components(ctx.flavour, std::string_view(r).substr(l.size()));
  }
  const auto variants = slug_variants(slug);
  bool own = false;
  // For slug "my-game", resources/my-game is the product's own folder, resources/other is checked
  // strictly as requested, and resources/native falls through to the refusal below.
  if (rel.size() >= 2 && rel[0] == "resources") {
    const auto& x = rel[1];
    if (rel.size() == 2 && contains(variants, x)) own = true;
    if (!contains(kReservedResourceNames, x) && !own) {
      return check_fallback_candidate(ctx, requested, requested, /*strict=*/true);
    }
  }
  const bool to_variants = rel.size() == 1 && (rel[0] == "resources" || contains(variants, rel[0]));
  if (!to_variants && !rel.empty() && !own) return Resolution::error("protected_directory_not_allowed");
  const auto resources = pt::join(ctx.flavour, launcher_dir, "resources");
  // An existing installation wins over the requested spelling: if resources/my_game holds the
  // marker, it is returned even when resources/my-game was asked for and is empty. Missing, empty
  // and unmarked folders are passed over, but an unreadable one ends the search, since an
  // installation might be hidden there.
  for (const auto& v : variants) {
    const auto candidate = pt::join(ctx.flavour, resources, v);
    auto state = probe_directory(ctx.fs, candidate);
    if (!state) {
      if (state.error() == "path_not_directory") continue;
      return Resolution::error(state.error());
    }
    if (*state != DirectoryState::NonEmpty) continue;
    auto marked = directory_contains_marker(ctx.fs, candidate, kInstallMarker);
    if (!marked) return Resolution::error(marked.error());
    if (*marked) return check_fallback_candidate(ctx, requested, candidate, /*strict=*/false);
  }
  if (own) return check_fallback_candidate(ctx, requested, requested, /*strict=*/false);
  // Nothing installed yet: the new folder takes the slug as given, not its lower-case variant.
  return check_fallback_candidate(ctx, requested, pt::join(ctx.flavour, resources, pt::trim(slug)), /*strict=*/false);
}

Resolution resolve_install_directory(const PolicyContext& ctx, distribution::Distribution distribution,
                                     std::string_view requested_path, std::string_view product_slug) {
  const std::string slug(pt::trim(product_slug));
  const std::string requested(pt::trim(requested_path));
  const auto& launcher = ctx.launcher_directory;
  // Wrapped in a lambda so that each early return still passes through the Veyra check at the end.
  auto decide = [&]() -> Resolution {
    if (slug.empty()) return Resolution::error("invalid_request");
    auto valid = validate_install_path(ctx.flavour, requested, ctx.protected_directories);
    if (!valid) {
      const auto& code = valid.error();
      // A root cannot be the target but can be the parent: "/" with slug "my-game" becomes
      // /my-game, unless the launcher itself sits in that root.
      if (code == "filesystem_root_not_allowed") {
        if (launcher && pt::same_directory(ctx.flavour, requested, *launcher)) {
          return resolve_in_launcher_directory(ctx, requested, slug, *launcher);
        }
        return check_fallback_candidate(ctx, requested, pt::join(ctx.flavour, requested, slug), /*strict=*/false);
      }
      const auto components = pt::path_components(ctx.flavour, requested);
      // A program folder on its own is refused by validation, yet it is a sensible parent, so the
      // slug is appended instead of failing.
      if (code == "protected_directory_not_allowed" && components.size() == 1 &&
          contains(pt::program_folders(ctx.flavour), components.front())) {
        return adjust_to_slug(ctx, requested, slug);
      }
      return Resolution::error(code);
    }
    // Must come before the probe: an empty folder inside the launcher's would otherwise be
    // accepted at once.
    if (launcher && pt::is_within_directory(ctx.flavour, requested, *launcher)) {
      return resolve_in_launcher_directory(ctx, requested, slug, *launcher);
    }
    auto state = probe_directory(ctx.fs, requested);
    if (!state) return Resolution::error(state.error());
    if (*state != DirectoryState::NonEmpty) return success(ctx, requested, requested);
    // Recognises another copy of the launcher by its file and applies the same rules with that
    // folder as the base. This has to precede the install-marker test, which would accept the
    // folder as it is.
    auto is_launcher = directory_contains_marker(ctx.fs, requested, ctx.launcher_marker);
    if (!is_launcher) return Resolution::error(is_launcher.error());
    if (*is_launcher) return resolve_in_launcher_directory(ctx, requested, slug, requested);
    auto marked = directory_contains_marker(ctx.fs, requested, kInstallMarker);
    if (!marked) return Resolution::error(marked.error());
    if (*marked) return success(ctx, requested, requested);
    return adjust_to_slug(ctx, requested, slug);
  };
  auto result = decide();
  // Checks both ends, because an outside request can resolve to a folder inside and the reverse.
  // It overrides earlier errors too, so a Veyra copy gives the same code for any request within
  // its folder.
  if (distribution == distribution::Distribution::Veyra && launcher) {
    const bool inside = pt::is_within_directory(ctx.flavour, requested, *launcher) ||
                        (result.ok() && pt::is_within_directory(ctx.flavour, result.resolved_path, *launcher));
    if (inside) result = Resolution::error("launcher_directory_not_allowed");
  }
  return result;
}

// Standalone copies keep products in the launcher's resources folder. Other copies use the
// Orvalinde folder under local app data, in line with the refusal of launcher folders for Veyra
// above.
std::string default_install_directory(Flavour flavour, distribution::Distribution distribution,
                                      std::string_view launcher_dir, std::string_view local_app_data,
                                      std::string_view slug) {
  if (distribution == distribution::Distribution::Standalone) {
    return pt::join(flavour, pt::join(flavour, launcher_dir, "resources"), slug);
  }
  return pt::join(flavour, pt::join(flavour, local_app_data, "Orvalinde"), slug);
}

nlohmann::json resolve_install_directory_command(const Environment& environment,
                                                 distribution::Distribution distribution,
                                                 std::string_view requested_path, std::string_view product_slug) {
  const auto flavour = pt::native_flavour();
  PolicyContext ctx{flavour, real_directory_query(),
                    protected_directories(flavour, environment.env,
                                          [&] { return platform::xdg_user_folders(environment.env); }),
                    std::nullopt, "orvalinde launcher"};
  // With the executable's folder unknown, launcher_directory stays empty and only the marker file
  // can still identify a launcher folder.
  if (auto dir = paths::launcher_directory(environment)) ctx.launcher_directory = paths::path_to_string(*dir);
  return resolve_install_directory(ctx, distribution, requested_path, product_slug).to_json();
}

std::expected<std::string, std::string> get_default_install_directory_command(
    const Environment& environment, distribution::Distribution distribution, std::string_view product_slug) {
  auto dir = paths::launcher_directory(environment);
  // Reported for both channels, even though only the standalone default is built from this folder.
  if (!dir) return std::unexpected(dir.error());
  return default_install_directory(pt::native_flavour(), distribution, paths::path_to_string(*dir),
                                   paths::path_to_string(paths::local_app_data(environment)), product_slug);
}

}  // namespace launcher::install_policy
