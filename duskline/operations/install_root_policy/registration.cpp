/*
 * Both entry points check the root before they touch the installs file, then load the list, edit
 * it in memory and save it whole. A refusal or a failed load returns before the save, which is
 * what keeps an unreadable list from being replaced. What goes into the list is the checked text
 * that the policy returned, not the caller's own spelling.
 */
#include "duskline/operations/install_root_policy/registration.hpp"

#include <algorithm>

namespace duskline::operations::install_root_policy {
namespace {

// The policy and the launcher placement for a root about to be listed; its
// checked text.
errors::AgentResult<std::string> checked_for_listing(const PolicyContext& ctx, std::string_view root) {
  auto checked = enforce_install_root_policy(ctx, root);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The placement is judged on the policy's text, the same text that gets listed, and not on the
  // raw argument.
  if (auto placed = verify_launcher_placement(ctx, checked->text); !placed) return std::unexpected(std::move(placed.error()));
  return std::move(checked->text);
}

}  // namespace

errors::AgentResult<void> register_install_root(const PolicyContext& ctx, const state::InstallsAccess& access,
                                                const std::filesystem::path& data_root, std::string_view root) {
  auto checked = checked_for_listing(ctx, root);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto path = state::installs_file_path(data_root);
  auto roots = state::load_installs_blocking(access, path);
  if (!roots) return std::unexpected(std::move(roots.error()));
  if (std::find(roots->begin(), roots->end(), *checked) == roots->end()) roots->push_back(*checked);
  return state::save_installs_blocking(*access.files.fs, path, *roots);
}

errors::AgentResult<void> relink_install_root(const PolicyContext& ctx, const state::InstallsAccess& access,
                                              const std::filesystem::path& data_root, std::string_view old_root,
                                              std::string_view new_root) {
  // The old root needs only a valid form that can match list entries. It skips the policy and the
  // placement, so a root they would refuse can still be moved away from.
  auto old_checked = validate_install_root(ctx.flavour, old_root);
  if (!old_checked) return std::unexpected(std::move(old_checked.error()));
  auto checked = checked_for_listing(ctx, new_root);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto path = state::installs_file_path(data_root);
  auto roots = state::load_installs_blocking(access, path);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // With [A, B, C] listed, relinking B to D leaves [D, A, C].
  record_install_root(*roots, old_checked->text, *checked);
  return state::save_installs_blocking(*access.files.fs, path, *roots);
}

}  // namespace duskline::operations::install_root_policy
