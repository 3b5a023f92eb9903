#pragma once
// The dependency step of a patch request pass: the product's runtime
// dependencies still missing are installed before the patcher runs (the
// status moving to installing_dependencies and back to checking_for_update
// while it works). It fails when they cannot be installed, or with cancelled
// "runtime dependency preparation was paused" when the request's token fired
// or the status left checking_for_update before the installers started.
//
// The task takes the step as a value so its tests can stand in for it; the
// agent always uses product_dependency_step().

#include <functional>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/context.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/uuid.hpp"

namespace duskline::api::handlers::patch_request {

// `token` is the request's: a pause fires it.
using EnsureDependencies = std::function<boost::asio::awaitable<errors::AgentResult<void>>(
    const operations::patch::PatchContext& context, runtime::CancellationToken token, const std::string& product_slug,
    const runtime::Uuid& product_id)>;

// The step over the runtime-dependency service: a service of the agent's
// state built for the pass, handed to ensure_product_dependencies and dropped
// when the step ends. Its installer HTTP client is the step's, shared by its
// passes and made on the first installer probe or download.
EnsureDependencies product_dependency_step();

}  // namespace duskline::api::handlers::patch_request
