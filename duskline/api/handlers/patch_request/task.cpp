/*
 * Drives a foreground patch as a loop of passes: prepare, tell the product state that preparation
 * is complete, apply, and go round again when the bookkeeping asks for it. Errors travel up as
 * values and end in report_error, which tells a pause from a failure. The product state is shared
 * with whoever pauses the request, so the task checks it at the start and stops when it refuses a
 * transition.
 */
#include "duskline/api/handlers/patch_request/task.hpp"

#include "duskline/api/handlers/patch_request/complete.hpp"
#include "duskline/api/handlers/patch_request/path_conflict_context.hpp"
#include "duskline/api/handlers/patch_request/spans.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/errors/error_context.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/log.hpp"

namespace duskline::api::handlers::patch_request {

using errors::AgentError;
using errors::AgentResult;
using operations::patch::PreparedPatch;
using patch_state::ProductStatus;
namespace lg = runtime::log;

namespace {

constexpr std::string_view kStateTarget = "duskline::patch_state::manager::patch_request";

}  // namespace

bool is_paused_or_canceling(const patch_state::PatchStateManager& manager, const runtime::Uuid& product_id) {
  const auto status = manager.snapshot(product_id.bytes).state;
  return status == ProductStatus::Paused || status == ProductStatus::Canceling;
}

// Three steps in order, with the first error ending the pass: the install record gives the slug
// the dependency step needs, and the dependencies must be there before the patch is prepared.
boost::asio::awaitable<AgentResult<PreparedPatch>> prepare(const TaskInput& input, bool repair) {
  auto span = task_span("prepare", input.product_id, repair);
  const auto& context = input.context;
  auto& state = *context.state;
  const state::InstallsAccess access{{context.pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  // Two layers: the outer one says whether the read worked, the inner one whether the product has
  // a record. Only a missing record becomes ProductNotInstalled; a failed read keeps its own
  // error.
  AgentResult<std::optional<state::InstallLocation>> found;
  {
    auto preparing = preparation_span(input.product_id);
    found = co_await patcher_worker::prepare(input.request, [&](runtime::CancellationToken) {
      return state::load_install_metadata(access, state.data_root, input.product_id);
    });
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::ProductNotInstalled,
                                                 "install metadata missing for product " + input.product_id.to_string(),
                                                 std::nullopt}
                                  .into_error());
  // Only the slug is used from here on. The metadata for later steps comes with the PreparedPatch.
  const auto metadata = std::move((*found)->metadata);

  {
    lg::Span ensuring(lg::Level::Info, "duskline::runtime_dependencies::service::preparation", "ensure_product_dependencies",
                      {product_field(input.product_id), lg::Field("product_slug", metadata.product_slug)});
    // Called without the preparation race around it: the step gets the request's token and has to
    // notice a pause itself.
    auto ensured = co_await input.ensure_dependencies(context, input.request.token(), metadata.product_slug, input.product_id);
    if (!ensured)
      co_return std::unexpected(std::move(ensured.error()).with_context("ensuring runtime dependencies before patch"));
  }

  AgentResult<PreparedPatch> prepared;
  {
    auto preparing = preparation_span(input.product_id);
    prepared = co_await patcher_worker::prepare(input.request, [&](runtime::CancellationToken token) {
      return operations::patch::prepare_patch(context, input.product_id, std::move(token));
    });
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // prepare_patch is not told about the repair, so the flags are set on its result. Without a
  // repair they stay as it left them.
  if (repair) {
    prepared->parameters.repair_before_update = true;
    prepared->parameters.repair_switch = false;
  }
  co_return std::move(*prepared);
}

boost::asio::awaitable<void> report_error(const TaskInput& input, AgentError error, const PreparedPatch* attribution) {
  auto span = task_span("report_error", input.product_id);
  auto& manager = *input.context.state->patch_state;
  const auto code = errors::error_code_for(error);
  // Both conditions are needed. Cancelled while the status is still updating is recorded as a
  // failure, and so is another error, such as a path conflict, that comes while the product is
  // canceling.
  if (code == errors::ErrorCode::Cancelled && is_paused_or_canceling(manager, input.product_id)) {
    lg::debug(kTarget, "foreground patch request paused");
    manager.set_status(input.product_id.bytes, ProductStatus::Paused);
    co_return;
  }
  const auto message = error.alternate();
  lg::error(kTarget, "patch request failed: " + message);
  auto context = errors::error_context_for(error);
  // Only a failed patch passes `attribution`; the callers in run have no prepared patch left to
  // offer and pass null. A context the error brought itself is kept.
  if (code == errors::ErrorCode::PathConflict && !context && attribution != nullptr) {
    auto attributing = task_span("path_conflict_context", input.product_id);
    context = co_await path_conflict_context(input.context, input.request, attribution->install_metadata, attribution->resolution);
  }
  lg::Span failing(lg::Level::Info, kStateTarget, "fail_patch_request",
                   {product_field(input.product_id), lg::Field("error_code", std::string(errors::error_code_json_name(code)))});
  manager.update_patch_request(input.product_id.bytes, patch_state::Failed{errors::CodedError{code, message, std::move(context)}});
  co_return;
}

// Takes the prepared patch by value, so that it outlives the awaits below that refer to it. A
// failed patch is reported here, where its metadata is still at hand, and answered with false;
// returning the error as well would make run report it a second time. Errors from complete do go
// up to run.
boost::asio::awaitable<AgentResult<bool>> apply(const TaskInput& input, PreparedPatch prepared) {
  auto span = task_span("apply", input.product_id);
  const auto worker = input.context.state->patcher_worker;
  AgentResult<void> patched;
  {
    lg::Span submitting(lg::Level::Info, "duskline::patcher_worker::patch_preemption", "patch_with_request",
                        {product_field(input.product_id)});
    patched = co_await patcher_worker::patch_with_request(worker, input.request, prepared.parameters);
  }
  if (!patched) {
    co_await report_error(input, std::move(patched.error()), &prepared);
    co_return false;
  }
  auto completing = task_span("complete", input.product_id);
  co_return co_await complete(input.context, input.product_id, input.request, prepared.install_root, prepared.install_metadata,
                              prepared.resolution);
}

// The input is taken by value and lives in this coroutine, since the steps hold references to it
// across their suspensions.
boost::asio::awaitable<void> run(TaskInput input) {
  auto span = task_span("run", input.product_id, input.repair);
  auto& manager = *input.context.state->patch_state;
  const auto status = manager.snapshot(input.product_id.bytes).state;
  // The status may have changed between the spawn and this first step. A pause in that gap is
  // settled as paused, as no work is left to stop; any other status is left alone.
  if (status != ProductStatus::InstallingDependencies && status != ProductStatus::CheckingForUpdate) {
    if (is_paused_or_canceling(manager, input.product_id)) manager.set_status(input.product_id.bytes, ProductStatus::Paused);
    co_return;
  }
  bool repair = input.repair;
  for (;;) {
    // Each pass prepares afresh, so a chained one loads the install record again and sees the
    // manifest ids the previous pass saved.
    auto prepared = co_await prepare(input, repair);
    if (!prepared) {
      co_await report_error(input, std::move(prepared.error()), nullptr);
      co_return;
    }
    bool applied = false;
    {
      lg::Span completing(lg::Level::Info, kStateTarget, "complete_patch_preparation", {product_field(input.product_id)});
      applied = manager.update_patch_request(input.product_id.bytes, patch_state::PreparationComplete{});
    }
    // The state refused the transition, so the pass ends before anything is handed to the worker,
    // and no failure is recorded.
    if (!applied) co_return;
    auto chained = co_await apply(input, std::move(*prepared));
    if (!chained) {
      co_await report_error(input, std::move(chained.error()), nullptr);
      co_return;
    }
    if (!*chained) co_return;
    lg::info(kTarget, "new version detected after patch; chaining", {product_field(input.product_id)});
    // The repair belongs to the first pass only. If that pass repairs and installs version 4 while
    // 5 is announced, the second pass is a plain update to 5.
    repair = false;
  }
}

}  // namespace duskline::api::handlers::patch_request
