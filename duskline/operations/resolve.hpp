#pragma once
// resolve_modules: what the registry offers an install now. It reads the
// product's module list anew (a forced product-detail read), asks for the
// installed modules the product still has (background ones aside) followed
// by the background modules this platform gets without a role, resolves
// that selection (from the cache unless `fresh`), moves the background
// modules of the answer to `background_modules`, and reconciles the
// metadata's module list with the rest, in memory only: saving the marker is
// the caller's decision.
//
// Errors: "refreshing product modules" over the product read's; no_modules_
// selected "no modules selected for product <slug>" when nothing selectable
// is installed and no module is required (before any resolution);
// "resolving modules" over the resolution's; no_modules_selected "no
// available modules for product <slug>" when the answer offers no foreground
// module. The metadata is unchanged on every failure.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/registry_client/registry_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations {

struct ResolveContext {
  std::shared_ptr<registry_client::RegistryClient> registry;
  runtime::BlockingPool* pool = nullptr;  // outlives the call and its refreshes
  std::string os;                         // the configured platform
  std::string arch;
};

// The selection resolve_modules asks for, from the install and the product:
// the installed modules the product has that are not background ones, then
// the background modules without a role that this platform gets.
struct ModuleSelection {
  std::vector<runtime::Uuid> kept;
  std::vector<runtime::Uuid> automatic;
  std::vector<runtime::Uuid> ids() const;
};
ModuleSelection module_selection(const install_metadata::InstallMetadata& metadata,
                                            const registry_client::ProductDetail& detail, std::string_view os,
                                            std::string_view arch);

// `metadata` is owned by the caller for the length of the call.
boost::asio::awaitable<errors::AgentResult<registry_client::ResolveResponse>> resolve_modules(
    const ResolveContext& context, install_metadata::InstallMetadata& metadata, bool fresh, runtime::CancellationToken token);

}  // namespace duskline::operations
