#pragma once
// path_conflict_context: after a patch failed with path_conflict and no
// context of its own, which paths the product's modules claim twice, read
// from their cached manifests (operations/path_conflicts). Best effort:
// every failure logs a WARN (target duskline::api::handlers::patch_request)
// and gives no context; a pause of the request abandons it.

#include <optional>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/api/handlers/patch_request/spans.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "duskline/registry_client/resolve_types.hpp"

namespace duskline::api::handlers::patch_request {

boost::asio::awaitable<std::optional<errors::ErrorContext>> path_conflict_context(
    const operations::patch::PatchContext& context, const patcher_worker::RequestHandle& request,
    const install_metadata::InstallMetadata& metadata, const registry_client::ResolveResponse& resolution);

}  // namespace duskline::api::handlers::patch_request
