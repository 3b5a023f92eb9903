/*
 * Changes which modules an installed product has selected and records the result in its marker.
 * update_selection reads the product detail and the install record, takes the marker lock, loads
 * the marker, computes the new selection and saves. Both the load and the save must happen under
 * the guard, which lives until the coroutine ends. The request is checked against the product
 * detail, and nothing is saved unless all checks pass. Only the record changes here: no module
 * content is fetched or deleted.
 */
#include "duskline/operations/modules/update_selection.hpp"

#include <algorithm>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/marker_lock.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/modules/requested_modules.hpp"
#include "duskline/registry_client/cached_reads.hpp"

namespace duskline::operations::modules {

namespace {

using errors::CodedError;
using errors::ErrorCode;

errors::AgentError not_installed(const runtime::Uuid& product) {
  return errors::into_error(
      CodedError{ErrorCode::ProductNotInstalled, "install metadata missing for product " + product.to_string(), std::nullopt});
}

}  // namespace

std::vector<runtime::Uuid> changed_selection(ModuleSelectionChange change, const std::vector<runtime::Uuid>& current,
                                             const std::vector<runtime::Uuid>& requested) {
  // With [a, b] active and [b, c] requested, Replace gives [b, c], Add gives [a, b, c] and Remove
  // gives [a]. Removing an id that is not active has no effect.
  switch (change) {
    case ModuleSelectionChange::Replace:
      return requested;
    case ModuleSelectionChange::Add:
      return merge_module_ids(current, requested);
    case ModuleSelectionChange::Remove: {
      std::vector<runtime::Uuid> out;
      for (const auto& id : current)
        if (std::find(requested.begin(), requested.end(), id) == requested.end()) out.push_back(id);
      return out;
    }
  }
  // Reached only by a value outside the three cases, which leaves the selection as it was.
  return current;
}

boost::asio::awaitable<errors::AgentResult<ModuleSelectionResponse>> update_selection(OperationContext context,
                                                                                     ModuleUpdateRequest request,
                                                                                     ModuleSelectionChange change) {
  auto& state = *context.state;
  // The detail is fetched before the lock is taken, so a slow registry does not hold up other
  // writers of the marker.
  auto detail = co_await registry_client::cached_get_product(context.state->registry, *context.pool, request.product_id, false, {});
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product detail"));

  auto install = co_await state::load_install_metadata(context.installs(), state.data_root, request.product_id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (!*install) co_return std::unexpected(not_installed(request.product_id));
  // The root is an owned string because lock_marker takes a view of it and may suspend while
  // holding that view.
  const std::string root = (*install)->install_root;

  // The marker as it is once no other writer holds it.
  auto guard = co_await lock_marker(state, root);
  const auto marker_path = install_metadata::marker_path(root);
  auto marker = co_await install_metadata::load_install_metadata_file(context.files(), marker_path);
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  // The folder may have lost its marker or hold another product's by now. Both count as not
  // installed, so another product's marker is never overwritten.
  if (!*marker || (*marker)->product_id != request.product_id) co_return std::unexpected(not_installed(request.product_id));
  auto metadata = std::move(**marker);

  const auto index = index_modules_by_id(detail->modules);
  auto requested = requested_module_ids(index, request.module_ids);
  if (!requested) co_return std::unexpected(errors::into_error(std::move(requested.error())));
  auto selection = changed_selection(change, installed_module_ids(metadata.modules), *requested);
  // Only Remove can get here with nothing left, as the requested ids are known not to be empty.
  // The check is needed because ensure_required_modules accepts an empty selection when no module
  // is required.
  if (selection.empty())
    co_return std::unexpected(errors::into_error(
        CodedError{ErrorCode::NoModulesSelected, "selected_module_ids would be empty after update", std::nullopt}));
  if (auto required = ensure_required_modules(detail->modules, selection); !required)
    co_return std::unexpected(errors::into_error(std::move(required.error())));

  // Deselected modules stay in the marker as CleanupPending, and the marker's other fields are
  // saved as they were loaded.
  reconcile_installed_modules(metadata, selection);
  auto saved = co_await install_metadata::save_install_metadata_file(context.files(), marker_path, metadata);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return ModuleSelectionResponse{metadata.product_id, metadata.product_slug, std::move(selection)};
}

}  // namespace duskline::operations::modules
