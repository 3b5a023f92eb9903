#pragma once
// The product list behind GET /v1/products: the registry's catalogue in its
// own order (locked products included, never sorted), each entry with what
// this machine knows of the product: not installed, or the coarse status of
// its recorded install against the registry's manifest state, and whether
// every active module has an installed release manifest. The live product
// state is not read.
//
// Failures: the token gate and the catalogue fetch ("fetching product list
// from registry" over the cause); the installs file's own error; any marker
// that exists but cannot be read or parsed fails the whole list. A failed
// manifest-state fetch is not a failure: that product shows out_of_date.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/operations/operation_context.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "duskline/registry_client/catalogue.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations::products {

struct ProductListEntry {
  registry_client::ProductSummary summary;
  patch_state::ProductStatus status = patch_state::ProductStatus::NotInstalled;
  bool install_complete = false;
};

// Every active module (marker order) must have a manifest id that is not
// blank, unless the manifest state lists the module with no (or a blank)
// active manifest id; no active module at all is incomplete.
bool install_complete(const std::vector<install_metadata::InstalledModule>& modules,
                      const std::optional<std::vector<registry_client::ProductManifestModule>>& manifest_state);

// The answer's JSON: a compact array, keys in the entry's order, absent
// texts as null.
std::string list_json(const std::vector<ProductListEntry>& entries);

boost::asio::awaitable<errors::AgentResult<std::vector<ProductListEntry>>> list(OperationContext context,
                                                                                runtime::CancellationToken token = {});

}  // namespace duskline::operations::products
