/*
 * Judges an install root by its text first and by the file system second.
 * `enforce_install_root_policy` trims and parses the text, splits it into folded components and
 * compares these with system, container and protected folders, without using `ctx.fs`.
 * `verify_launcher_placement` then walks up the parents in search of the launcher's executable and
 * checks where the root lies below it. `check_launcher_paths` runs both in that order and creates
 * the folder last, so a refused root is not created. Refusals carry an error code, while I/O
 * failures carry the step and the path.
 */
#include "duskline/operations/install_root_policy/policy.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/known_folders.hpp"
#include "platform/paths/path_text.hpp"
#include "platform/process_text.hpp"

namespace duskline::operations::install_root_policy {
namespace {

namespace pp = platform::paths;
using errors::AgentError;
using errors::AgentResult;
using errors::CodedError;
using errors::ErrorCode;

// Compared with components that are lower-cased in the Windows form only, so entries here must be
// lower-case, and in the host form the case has to match exactly.
constexpr std::array<std::string_view, 3> kLauncherOwnedFolders{"native", "web-app", "app.asar.unpacked"};
constexpr std::string_view kLauncherProductFolder = "resources";

AgentError coded(ErrorCode code, std::string message) { return errors::into_error(CodedError{code, std::move(message), {}}); }

AgentError not_a_directory() { return coded(ErrorCode::InvalidRequest, "install_root must reference a directory"); }

// Compares exactly; callers fold the case of `value` beforehand where it should not count.
template <class List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::filesystem::path as_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

AgentError io_context(runtime::IoError error, std::string_view what, std::string_view path) {
  return AgentError(std::move(error)).with_context(fmt::format("{} {}", what, path));
}

// The listing of an existing folder, looked at without following links;
// none when nothing is there. A name below something that is not a folder
// cannot exist either; the walk up then meets that entry itself.
AgentResult<std::unique_ptr<platform::DirectoryListing>> open_folder(const PolicyContext& ctx, std::string_view folder) {
  // A link is reported as a link, even one to a folder, and is refused below. In the walk up from
  // a root this also holds for its parents.
  auto status = ctx.fs->symlink_status(as_path(folder));
  if (!status) {
    // For /games/file.txt/a the status fails with ENOTDIR and counts as nothing there; one step
    // up, /games/file.txt exists, is no folder, and is refused.
    if (status.error().kind == runtime::IoErrorKind::NotFound || status.error().raw_os_error == ENOTDIR) return nullptr;
    return std::unexpected(io_context(std::move(status.error()), "reading install_root metadata", folder));
  }
  if (status->kind != platform::EntryKind::Directory) return std::unexpected(not_a_directory());
  // Only names are looked at, so the listing reads no metadata per entry.
  auto listing = ctx.fs->list_names(as_path(folder));
  if (!listing) return std::unexpected(io_context(std::move(listing.error()), "reading install_root directory", folder));
  return std::move(*listing);
}

// Reads `listing` until an entry's ASCII-lower-cased name is one of `names`.
// `first_read` names the step of a failure of the first read (the probe's),
// later reads fail as "enumerating".
AgentResult<bool> search_listing(platform::DirectoryListing& listing, std::string_view folder,
                                 const std::vector<std::string>& names, std::string_view first_read) {
  for (bool first = true;; first = false) {
    auto entry = listing.next();
    if (!entry)
      return std::unexpected(io_context(std::move(entry.error()), first ? first_read : "enumerating install_root directory",
                                        folder));
    // The end of the listing, which for an empty folder comes at the first read, means no match.
    if (!entry->has_value()) return false;
    // The entry's name is lower-cased but `names` is not, so `names` must already be lower-case.
    // Bytes that are not UTF-8 are replaced for the comparison instead of failing the search.
    if (contains(names, pp::ascii_lower(platform::utf8_lossy((*entry)->name)))) return true;
  }
}

}  // namespace

PolicyContext host_policy(platform::EnvLookup env) {
  PolicyContext ctx;
  ctx.flavour = pp::native_flavour();
  ctx.fs = &platform::posix_file_system();
  // Captures a copy of `env`, so this line has to stay before the move below; after it the lambda
  // would copy a moved-from lookup.
  ctx.known_folders = [env] { return platform::xdg_user_folders(env); };
  ctx.env = std::move(env);
  ctx.launcher_executables = {"orvalinde launcher.exe", "orvalinde launcher"};
  return ctx;
}

AgentError forbidden_error(std::string_view root) {
  return coded(ErrorCode::InstallRootForbidden,
               fmt::format("install_root {} is a protected Windows location or an invalid launcher-managed path; use a "
                           "dedicated game folder such as C:\\Games\\Orvalinde or a valid launcher game directory under "
                           "<Launcher>\\resources\\<game>, not the launcher root, the shared resources directory, or "
                           "launcher-owned paths such as resources\\native",
                           root));
}

AgentResult<ValidatedInstallRoot> validate_install_root(Flavour flavour, std::string_view text) {
  const std::string_view trimmed = pp::trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(coded(ErrorCode::InvalidRequest, "install_root is empty"));
  const auto parsed = pp::parse_path(flavour, trimmed);
  if (!parsed.is_absolute()) return std::unexpected(coded(ErrorCode::InvalidRequest, "install_root must be an absolute path"));
  // The later rules compare components as text. With ".." allowed, /games/../etc would be judged
  // by its first name, games, though it leads to /etc.
  if (parsed.has_parent_component())
    return std::unexpected(coded(ErrorCode::InvalidRequest, "install_root must not contain '..' path segments"));
  return ValidatedInstallRoot{std::string(trimmed)};
}

std::vector<std::string> lowercase_components(Flavour flavour, std::string_view path) {
  return pp::folded_name_components(flavour, path);
}

std::vector<std::string> protected_locations(const PolicyContext& ctx) {
  std::vector<std::string> keys;
  auto consider = [&](std::string_view candidate) {
    // Candidates come from the environment and the shell, so one that cannot be used is dropped
    // without failing the check.
    if (!platform::is_valid_utf8(candidate)) return;
    const auto parsed = pp::parse_path(ctx.flavour, candidate);
    // A candidate without a name, such as "/", would place whatever lies below it inside a
    // protected folder.
    if (!parsed.is_absolute() || pp::name_components(parsed).empty()) return;
    auto key = pp::location_key(ctx.flavour, candidate);
    if (key && !contains(keys, *key)) keys.push_back(std::move(*key));
  };
  if (ctx.known_folders) {
    for (const auto& folder : ctx.known_folders()) consider(folder);
  }
  auto variable = [&](std::string_view name) -> std::optional<std::string> {
    // The lookup may be an empty function, which must not be called. A variable set to an empty
    // string counts as unset.
    auto v = ctx.env ? ctx.env(name) : std::nullopt;
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  for (auto name : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    if (auto v = variable(name)) consider(*v);
  }
  // The profile folder itself is not added, only these folders in it: with USERPROFILE
  // C:\Users\player, C:\Users\player\Desktop is protected by this step and C:\Users\player\Games
  // is not. The OneDrive variables above are taken whole.
  if (auto profile = variable("USERPROFILE")) {
    for (auto sub : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"})
      consider(pp::join(ctx.flavour, *profile, sub));
  }
  if (auto pub = variable("PUBLIC")) {
    for (auto sub : {"Desktop", "Documents"}) consider(pp::join(ctx.flavour, *pub, sub));
  }
  return keys;
}

// `components` must be the folded components of this same `root`; the two are used side by side,
// the text for the location key and the messages, the components for the name rules.
AgentResult<void> forbidden_locations(const PolicyContext& ctx, std::string_view root,
                                      const std::vector<std::string>& components) {
  if (components.empty()) return std::unexpected(forbidden_error(root));
  // Looks at the first name alone, so a match refuses the system folder and all that lies below
  // it.
  if (contains(pp::system_roots(ctx.flavour), components.front())) return std::unexpected(forbidden_error(root));
  // The size test limits this to the container itself: with a container folder c, /c is refused
  // while /c/game goes on to the next rules.
  if (components.size() == 1 && contains(pp::container_folders(ctx.flavour), components.front()))
    return std::unexpected(forbidden_error(root));
  if (const auto key = pp::location_key(ctx.flavour, root)) {
    for (const auto& base : protected_locations(ctx)) {
      if (pp::key_within(ctx.flavour, *key, base)) return std::unexpected(forbidden_error(root));
    }
  }
  // Tests the name at each depth, which also catches a OneDrive folder that no variable or known
  // folder pointed to.
  for (const auto& name : components) {
    if (pp::is_onedrive_name(name)) return std::unexpected(forbidden_error(root));
  }
  return {};
}

AgentResult<ValidatedInstallRoot> enforce_install_root_policy(const PolicyContext& ctx, std::string_view text) {
  auto root = validate_install_root(ctx.flavour, text);
  if (!root) return root;
  const auto components = lowercase_components(ctx.flavour, root->text);
  if (components.empty()) return std::unexpected(forbidden_error(root->text));
  if (auto ok = forbidden_locations(ctx, root->text, components); !ok) return std::unexpected(std::move(ok.error()));
  return root;
}

// Gives one or two names: "Star-Forge" yields "star-forge" and "star_forge", while "tetra" yields
// just "tetra".
std::vector<std::string> product_folder_names(std::string_view slug) {
  std::vector<std::string> names{pp::ascii_lower(pp::trim_unicode(slug))};
  std::string underscored = names.front();
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  if (underscored != names.front()) names.push_back(std::move(underscored));
  return names;
}

// Keeps a folder that is already the product's from being nested again. With slug star-forge,
// /games becomes /games/star-forge and /games/star_forge stays as it is. Games\Star-Forge also
// stays in the Windows form, but in the host form the case counts and the slug is appended.
AgentResult<ValidatedInstallRoot> join_product_folder(const PolicyContext& ctx, std::string_view folder,
                                                      std::string_view slug) {
  const auto components = lowercase_components(ctx.flavour, folder);
  if (!components.empty() && contains(product_folder_names(slug), components.back()))
    return enforce_install_root_policy(ctx, folder);
  return enforce_install_root_policy(ctx, pp::join(ctx.flavour, folder, slug));
}

AgentResult<InstallRootState> probe_install_root(const PolicyContext& ctx, std::string_view folder) {
  auto listing = open_folder(ctx, folder);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (!*listing) return InstallRootState::Missing;
  // One read is enough, since a single entry already makes the folder NonEmpty.
  auto first = (*listing)->next();
  if (!first) return std::unexpected(io_context(std::move(first.error()), "probing install_root directory", folder));
  return first->has_value() ? InstallRootState::NonEmpty : InstallRootState::Empty;
}

AgentResult<bool> directory_contains_any(const PolicyContext& ctx, std::string_view folder,
                                         const std::vector<std::string>& names) {
  // Lists directly, without the status check of `open_folder`, so a missing folder has no answer
  // of its own here and a link is not looked for.
  auto listing = ctx.fs->list_names(as_path(folder));
  if (!listing) return std::unexpected(io_context(std::move(listing.error()), "reading install_root directory", folder));
  return search_listing(**listing, folder, names, "enumerating install_root directory");
}

AgentResult<std::optional<LauncherDirectory>> find_launcher_directory(const PolicyContext& ctx, std::string_view root) {
  // Nearest folder first, and the first match ends the walk, so a launcher higher up is not
  // considered.
  for (const auto& folder : pp::self_and_ancestors(ctx.flavour, root)) {
    // The probe and the search for the launcher's executable share one
    // listing of each existing folder: its first entry answers the probe,
    // the rest the search.
    auto listing = open_folder(ctx, folder);
    if (!listing) return std::unexpected(std::move(listing.error()));
    // A root that does not exist yet is normal for a new install; the walk goes on to the parents
    // that do.
    if (!*listing) continue;
    auto found = search_listing(**listing, folder, ctx.launcher_executables, "probing install_root directory");
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    // Drops the launcher folder's own components from the root's. For
    // C:\Launcher\resources\star-forge found under C:\Launcher, the root has three names and the
    // depth is 1, leaving resources and star-forge. The min keeps the erased range inside the
    // vector.
    auto below = lowercase_components(ctx.flavour, root);
    const auto depth = pp::name_components(pp::parse_path(ctx.flavour, folder)).size();
    below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(std::min(depth, below.size())));
    return LauncherDirectory{folder, std::move(below)};
  }
  return std::nullopt;
}

AgentResult<void> verify_launcher_placement(const PolicyContext& ctx, std::string_view root) {
  auto launcher = find_launcher_directory(ctx, root);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  // No launcher above the root means there is no placement to check.
  if (!*launcher) return {};
  const auto& rel = (*launcher)->relative_components;
  // The size test comes first because it guards both index reads. The launcher folder itself
  // leaves 0 components and its resources folder 1, so both are refused; resources/native is
  // refused by name; resources/star-forge/data passes, as deeper names are not looked at.
  if (rel.size() >= 2 && rel[0] == kLauncherProductFolder && !contains(kLauncherOwnedFolders, rel[1])) return {};
  return std::unexpected(forbidden_error(root));
}

AgentResult<std::string> check_launcher_paths(const PolicyContext& ctx, std::string_view text) {
  auto root = enforce_install_root_policy(ctx, text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto placed = verify_launcher_placement(ctx, root->text); !placed) return std::unexpected(std::move(placed.error()));
  // Comes after both checks because it is the step that writes.
  if (auto made = platform::create_directories(*ctx.fs, as_path(root->text)); !made)
    return std::unexpected(io_context(std::move(made.error()), "creating install root", root->text));
  // `text` is a member and would be copied without the explicit move; the error path above still
  // needed it.
  return std::move(root->text);
}

// With roots x, old, new and the arguments old and new, the result is new, x: `b` ends up in the
// list exactly once, at the front. Passing the same text twice just moves it there. Neither view
// may point into `roots`, since the erase shifts and destroys its strings before `b` is copied.
void record_install_root(std::vector<std::string>& roots, std::string_view a, std::string_view b) {
  std::erase_if(roots, [&](const std::string& r) { return r == a || r == b; });
  roots.insert(roots.begin(), std::string(b));
}

}  // namespace duskline::operations::install_root_policy
