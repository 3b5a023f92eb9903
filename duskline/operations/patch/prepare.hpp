#pragma once
// prepare_patch: everything the worker needs to patch a product in the
// foreground. It finds the product's install (product_not_installed
// "install metadata missing for product <id>" when it has none), resolves
// its modules afresh through the registry (reconciling the marker's module
// list in memory), imports the release manifests of the foreground modules
// through the agent's manifest cache layout, checks the install root
// against the install-root policy, fills the patcher's request record and
// opens the product's combined download (a failure there is only logged:
// WARN "failed opening the combined download: <chain>").
//
// The caller runs it inside the request's preparation race, so a pause
// abandons it at its next suspension point.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "patcher/patch/operations/request.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations::patch {

inline constexpr std::string_view kPatchTarget = "duskline::operations::patch";
inline constexpr std::string_view kImportedManifestLocation = "imported-manifest";

struct PreparedPatch {
  patcher::patch::updater::PatchRequestParameters parameters;
  std::filesystem::path install_root;
  // The marker as the resolution reconciled it (not saved).
  install_metadata::InstallMetadata install_metadata;
  registry_client::ResolveResponse resolution;
};

// The record for an install root, a resolution and its imported manifests
// (no repair; the caller sets it). Exposed for the record's tests.
errors::AgentResult<patcher::patch::updater::PatchRequestParameters> patch_request_parameters(
    const std::filesystem::path& data_root, const std::string& install_root,
    const install_metadata::InstallMetadata& metadata, const registry_client::ResolveResponse& resolution);

// The steps a patch and a check share: the install found, its modules
// resolved (read afresh when `fresh`, as `resolve_modules` does), the record
// filled and the install root checked. Opens no download.
boost::asio::awaitable<errors::AgentResult<PreparedPatch>> prepare_request(PatchContext context, runtime::Uuid product_id,
                                                                           bool fresh, runtime::CancellationToken token);

boost::asio::awaitable<errors::AgentResult<PreparedPatch>> prepare_patch(PatchContext context, runtime::Uuid product_id,
                                                                         runtime::CancellationToken token);

}  // namespace duskline::operations::patch
