/*
 * Works out the root of an install from a requested folder, reading the disk as it goes.
 * resolve_install_root validates the text, adds a product folder or checks for forbidden
 * locations, lets a launcher folder redirect the result, and last looks at what the folder holds.
 * Each step works on the root the step before it left, so the final probe must come after the
 * launcher has had its say. An error at any step ends the resolution.
 */
#include "duskline/operations/install_root_policy/resolution.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/paths/path_text.hpp"

namespace duskline::operations::install_root_policy {
namespace {

namespace pp = platform::paths;
using errors::AgentError;
using errors::AgentResult;

constexpr std::string_view kResources = "resources";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

AgentResult<bool> contains_install_marker(const PolicyContext& ctx, std::string_view folder) {
  return directory_contains_any(ctx, folder, {std::string(kInstallMarkerName)});
}

AgentResult<std::optional<std::string>> resolve_launcher_managed_root(const PolicyContext& ctx,
                                                                      const LauncherDirectory& launcher,
                                                                      std::string_view root, std::string_view slug) {
  const auto names = product_folder_names(slug);
  const auto& t = launcher.relative_components;
  const bool game_folder = t.size() == 2 && t[0] == kResources && contains(names, t[1]);
  // With "game" among the names, the components {}, {resources}, {game} and {resources, game}
  // start the search. {resources, other} or {resources, game, data} do not, and the caller then
  // keeps its root.
  const bool search = t.empty() || (t.size() == 1 && (t[0] == kResources || contains(names, t[0]))) || game_folder;
  if (!search) return std::nullopt;
  const std::string resources = pp::join(ctx.flavour, launcher.path, kResources);
  for (const auto& name : names) {
    const std::string candidate = pp::join(ctx.flavour, resources, name);
    auto status = ctx.fs->symlink_status(std::filesystem::path(candidate));
    if (!status) {
      // ENOTDIR means that a parent in the path, such as resources, is not a folder, so the
      // candidate cannot exist. Any other error stops the search, since skipping an unreadable
      // candidate could pass over an existing install and choose another folder.
      if (status.error().kind == runtime::IoErrorKind::NotFound || status.error().raw_os_error == ENOTDIR) continue;
      return std::unexpected(
          AgentError(std::move(status.error())).with_context(fmt::format("reading install_root metadata {}", candidate)));
    }
    // The status is that of the entry itself, so a link or a file with a product folder's name is
    // passed over.
    if (status->kind != platform::EntryKind::Directory) continue;
    auto state = probe_install_root(ctx, candidate);
    if (!state) return std::unexpected(std::move(state.error()));
    // The marker is an entry in the folder, so only a folder that holds something is worth
    // searching for it.
    if (*state != InstallRootState::NonEmpty) continue;
    auto marked = contains_install_marker(ctx, candidate);
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (!*marked) continue;
    // The candidate is a path the request may not have named, so it goes through the policy
    // itself. A refusal is returned and the remaining names are not tried.
    auto checked = enforce_install_root_policy(ctx, candidate);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::move(checked->text);
  }
  // No marked folder was found. A root that is already a product folder under resources stays as
  // given; the other shapes, L/game included, lead to the slug's own folder under resources.
  auto checked = enforce_install_root_policy(ctx, game_folder ? std::string(root) : pp::join(ctx.flavour, resources, slug));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->text);
}

AgentResult<std::string> resolve_install_root(const PolicyContext& ctx, std::string_view requested, std::string_view slug) {
  auto validated = validate_install_root(ctx.flavour, requested);
  if (!validated) return std::unexpected(std::move(validated.error()));
  std::string root = std::move(validated->text);

  // A drive root or the programs folder itself gets a product folder.
  const auto segments = lowercase_components(ctx.flavour, root);
  const auto programs = pp::program_folders(ctx.flavour);
  // No components means a drive root. The programs folder counts only when it is the sole
  // component; a folder below it takes the other branch and is kept if its location is allowed.
  if (segments.empty() ||
      (segments.size() == 1 && std::find(programs.begin(), programs.end(), segments[0]) != programs.end())) {
    auto joined = join_product_folder(ctx, root, slug);
    if (!joined) return std::unexpected(std::move(joined.error()));
    root = std::move(joined->text);
  } else if (auto allowed = forbidden_locations(ctx, root, segments); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto launcher = find_launcher_directory(ctx, root);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  if (*launcher) {
    auto managed = resolve_launcher_managed_root(ctx, **launcher, root, slug);
    if (!managed) return std::unexpected(std::move(managed.error()));
    if (*managed) root = std::move(**managed);
    // This runs even when the search left the root alone, so a folder elsewhere inside the
    // launcher folder is judged here too.
    if (auto placed = verify_launcher_placement(ctx, root); !placed) return std::unexpected(std::move(placed.error()));
  }

  auto state = probe_install_root(ctx, root);
  if (!state) return std::unexpected(std::move(state.error()));
  // A folder without contents is used as it is, and one with a marker is reused as an existing
  // install. Only a folder with other contents and no marker goes on to get a product folder below
  // it.
  if (*state != InstallRootState::NonEmpty) return root;
  auto marked = contains_install_marker(ctx, root);
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (*marked) return root;
  auto joined = join_product_folder(ctx, root, slug);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return std::move(joined->text);
}

}  // namespace duskline::operations::install_root_policy
