#pragma once
// ensure_product_dependencies: the first stage of every patch request. It
// finds the product's runtime dependencies still missing on this machine and,
// when there are any, moves the product from checking_for_update to
// installing_dependencies, installs them one after the other with progress,
// and hands the product back in checking_for_update. With nothing missing it
// returns at once and touches nothing.
//
// The request's token is watched while the dependencies are discovered and at
// the admission (a pause there fails with cancelled "runtime dependency
// preparation was paused"); an installation that has begun runs to its end.
// Installed dependencies stay recorded even when a later one fails.
//
// The caller opens the span ensure_product_dependencies (product_id,
// product_slug) and wraps a failure in "ensuring runtime dependencies before
// patch".

#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/runtime_dependencies/service.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/uuid.hpp"

namespace duskline::runtime_dependencies {

boost::asio::awaitable<errors::AgentResult<void>> ensure_product_dependencies(const RuntimeDependencyService& service,
                                                                              runtime::CancellationToken token,
                                                                              std::string product_slug,
                                                                              runtime::Uuid product_id);

}  // namespace duskline::runtime_dependencies
