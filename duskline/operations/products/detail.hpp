#pragma once
// The product detail behind GET /v1/products/{product_id}: the registry's
// whole detail (its dependencies left out) merged with the product's
// recorded install: the root, the selection (active modules, marker order),
// each module's installed manifest id whatever its state, and the coarse
// status of the marker against the detail's own modules. The live product
// state is not read.
//
// Failures: the registry ("fetching product detail from registry" over the
// cause), then the install lookup's own error.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/operation_context.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations::products {

// The status of an install against the detail's modules: the active
// modules' manifest ids must equal the registry's byte for byte (both
// absent counts as equal; a module the detail lacks must have none); no
// module at all is up to date.
patch_state::ProductStatus detail_status(const std::vector<install_metadata::InstalledModule>& installed,
                                         const std::vector<registry_client::ModuleOption>& modules);

// The answer's JSON (compact, keys in the answer's order; install_root only
// with an install).
std::string detail_json(const registry_client::ProductDetail& detail, const std::optional<state::InstallLocation>& install);

boost::asio::awaitable<errors::AgentResult<std::string>> get_product(OperationContext context, runtime::Uuid product_id,
                                                                     runtime::CancellationToken token = {});

}  // namespace duskline::operations::products
