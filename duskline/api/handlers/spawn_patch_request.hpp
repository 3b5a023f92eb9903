#pragma once
// spawn_patch_request: starts a foreground patch (or repair) of a product
// and returns its state right after. The idle test and the move to
// checking_for_update are one step under the state manager's lock, so of
// requests racing for one product exactly one starts a patch; the others
// get the state as it is. The winner registers its Patch request, cancels
// the product's background check and preempts every background download
// before the task exists; the patch request task then owns the request and
// drives the status to its end. Never waits, never fails. The caller has
// made sure the game is not running.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/any_io_executor.hpp>

#include "duskline/api/handlers/patch_request/task.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patch_state/product_state.hpp"

namespace duskline::api::handlers {

// What a patch is started with: the agent's state, pool and file system,
// and the runtime-dependency step the task runs first.
struct PatchStarter {
  operations::patch::PatchContext context;
  patch_request::EnsureDependencies ensure_dependencies;
};

patch_state::ProductState spawn_patch_request(boost::asio::any_io_executor executor, const PatchStarter& starter,
                                              const runtime::Uuid& product_id, bool repair);

}  // namespace duskline::api::handlers
