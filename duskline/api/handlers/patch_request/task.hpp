#pragma once
// The foreground patch request task: one install, update or repair the
// player asked for, from the product's runtime dependencies to an
// up-to-date install. Each pass prepares the patcher's request (status
// updating once prepared), hands it to the worker, records the result and,
// when the registry announced a newer version meanwhile, starts the next
// pass with repair off (INFO "new version detected after patch; chaining").
// Failures go into the product state as a coded error whose message is the
// whole cause chain (ERROR "patch request failed: <chain>"); a pause is never
// a failure: a cancelled error while the product is paused or canceling
// only sets paused (DEBUG "foreground patch request paused").
//
// The route has registered the request's Patch operation with the worker,
// cancelled the product's background check, preempted background downloads
// and set checking_for_update before it spawns `run`, which owns the request
// from then on and releases it when it ends. Spawn it with
// runtime::async::co_spawn: its spans (run, prepare, apply, report_error and
// those of the steps they call) stay open across its suspensions.

#include <optional>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/api/handlers/patch_request/dependency_step.hpp"
#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/operations/patch/prepare.hpp"
#include "duskline/patcher_worker/request.hpp"

namespace duskline::api::handlers::patch_request {

struct TaskInput {
  patcher_worker::RequestHandle request;
  operations::patch::PatchContext context;
  runtime::Uuid product_id;
  bool repair = false;
  // The agent's own step; tests may stand in for it.
  EnsureDependencies ensure_dependencies = product_dependency_step();
};

// Whether the product's status is paused or canceling (a product without a
// state reads as out_of_date).
bool is_paused_or_canceling(const patch_state::PatchStateManager& manager, const runtime::Uuid& product_id);

boost::asio::awaitable<void> run(TaskInput input);

// One pass's preparation: the install record, the runtime dependencies and
// prepare_patch, each raced against the request's pause; with `repair` the
// record asks for a full repair before the update.
boost::asio::awaitable<errors::AgentResult<operations::patch::PreparedPatch>> prepare(const TaskInput& input, bool repair);

// The patch through the worker, then the bookkeeping; true: chain a pass.
// A failed patch is reported here (false).
boost::asio::awaitable<errors::AgentResult<bool>> apply(const TaskInput& input, operations::patch::PreparedPatch prepared);

// Puts the failure into the product state (or paused, for a pause); a
// path_conflict without context from the patch itself is attributed to
// modules from the pass's metadata and resolution.
boost::asio::awaitable<void> report_error(const TaskInput& input, errors::AgentError error,
                                          const operations::patch::PreparedPatch* attribution);

}  // namespace duskline::api::handlers::patch_request
