/*
 * Runs a check through the patcher worker and turns its outcome into sizes and a status.
 * Parameters are prepared once by borrowing a patch's preparation. They are then submitted, and
 * submitted a second time without the install when the first outcome reports a repair. Background
 * module sizes are added last, and only if the check found something to do. The entry points
 * differ in how they register the request and what they test before preparing, and they all end in
 * execute_check. The request they hold is the shared thread: it races the preparation, accompanies
 * each submission and can end the background estimate.
 */
#include "duskline/operations/patch/check.hpp"


#include <fmt/format.h>

#include "duskline/operations/patch/background_estimate.hpp"
#include "duskline/operations/patch/prepare.hpp"
#include "duskline/operations/resolve.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace duskline::operations::patch::check {

using errors::AgentError;
using errors::AgentResult;
using patch_state::ProductStatus;
using patcher::patch::updater::CheckParameters;
using patcher_worker::WorkerOperationOrigin;

// The id 6699 (hexadecimal 1A2B) gives "0000000000001A2B".
std::string manifest_id_text(std::uint64_t id) { return fmt::format("{:016X}", id); }

std::pair<ProductStatus, std::optional<patch_state::DownloadEstimate>> status_after_check(const CheckSummary& r) {
  // One size above zero is enough: 0 compressed and 10 uncompressed bytes is OutOfDate. A repair
  // counts even at 0 and 0, so the returned estimate can be present and still be zero. A plan that
  // only removes files has no bytes and no repair, and stays UpToDate.
  if (r.download_estimate_compressed_bytes > 0 || r.download_estimate_uncompressed_bytes > 0 || r.has_repair)
    return {ProductStatus::OutOfDate,
            patch_state::DownloadEstimate{r.download_estimate_compressed_bytes, r.download_estimate_uncompressed_bytes}};
  return {ProductStatus::UpToDate, std::nullopt};
}

// Goes through the patch's own prepare_request, so a check judges the install with the same inputs
// a patch would use. Its error is passed on unchanged.
boost::asio::awaitable<AgentResult<CheckParameters>> prepare_check_parameters(PatchContext context, runtime::Uuid product_id,
                                                                              runtime::CancellationToken token) {
  runtime::log::Span span(runtime::log::Level::Info, "duskline::operations::patch::check_preparation", "prepare_check_parameters",
                          {runtime::log::field("product_id", product_id.to_string())});
  auto prepared = co_await prepare_request(std::move(context), product_id, false, token);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto& patch = prepared->parameters;

  // The fields are carried over one by one. One added to CheckParameters later keeps its default
  // here until it gets a line of its own. The moves empty the prepared patch, which nothing reads
  // afterwards.
  CheckParameters p;
  p.install_root = std::move(patch.install_root);
  p.verifier_setting = patch.verifier_setting;
  p.database_path = std::move(patch.database_path);
  p.manifest_path = std::move(patch.manifest_path);
  p.manifest_sources = std::move(patch.manifest_sources);
  p.install_tags = std::move(patch.install_tags);
  p.update_tags = std::move(patch.update_tags);
  p.update_patterns = std::move(patch.update_patterns);
  p.deletion_exceptions = std::move(patch.deletion_exceptions);
  p.unknown_exclusions = std::move(patch.unknown_exclusions);
  p.seed_sources = std::move(patch.seed_sources);
  p.url_session_source = std::move(patch.url_session_source);
  p.endpoint_groups = std::move(patch.endpoint_groups);
  p.preloaded_manifest = std::move(patch.preloaded_manifest);
  p.planner_setting = patch.planner_setting;
  p.verifier_switches = patch.verifier_switches;
  co_return p;
}

namespace {

// The manifests alone: what a repair of the damaged files would fetch.
CheckParameters without_install(CheckParameters p) {
  // Works on its own copy. The manifest path, sources, tags and update patterns keep their values,
  // so both passes are asked about the same selection.
  p.install_root.clear();
  p.verifier_setting = 0;
  p.deletion_exceptions.clear();
  p.unknown_exclusions.clear();
  p.verifier_switches[1] = 0;
  p.verifier_switches[2] = 0;
  return p;
}

// The background modules' estimate within `limit`: nothing when the
// product is not installed, anything fails, nothing is pending or time is
// up (its work cancelled and waited for).
boost::asio::awaitable<std::optional<background_estimate::BackgroundEstimate>> limited_background_estimate(
    PatchContext context, runtime::Uuid product_id, runtime::CancellationToken token, std::chrono::steady_clock::duration limit) {
  auto& state = *context.state;
  auto& pool = *context.pool;
  // One deadline covers all three awaited steps together, not each of them. It derives from the
  // caller's token, so the work ends at whichever comes first, the limit or the caller's
  // cancellation.
  const runtime::async::DeadlineToken deadline(co_await boost::asio::this_coro::executor, token,
                                               std::chrono::steady_clock::now() + limit);
  const state::InstallsAccess access{{&pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state.data_root, product_id);
  // A failed read and a product without an install record both end as no estimate, since this
  // number is optional for the check.
  if (!found || !*found || deadline.token().is_cancelled()) co_return std::nullopt;
  auto metadata = std::move((*found)->metadata);
  const ResolveContext resolve{state.registry, &pool, state.config.os, state.config.arch};
  auto resolution = co_await resolve_modules(resolve, metadata, false, deadline.token());
  if (!resolution || deadline.token().is_cancelled()) co_return std::nullopt;
  auto estimate = co_await background_estimate::estimate(state, pool, *resolution, deadline.token());
  // Tested again after the last step, so a figure that arrives once the token is cancelled is
  // dropped and never reaches the sum.
  if (deadline.token().is_cancelled()) co_return std::nullopt;
  co_return estimate;
}

}  // namespace

boost::asio::awaitable<AgentResult<CheckSummary>> execute_check(PatchContext context, CheckParameters parameters,
                                                                runtime::Uuid product_id, const patcher_worker::RequestHandle* request,
                                                                WorkerOperationOrigin origin,
                                                                std::chrono::steady_clock::duration estimate_limit) {
  const auto& worker = context.state->patcher_worker;
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "execute_check",
                          {runtime::log::field("product_id", product_id.to_string()),
                           runtime::log::field("check_kind", origin == WorkerOperationOrigin::Background ? "background" : "user_request")});
  std::optional<CheckParameters> kept;
  // Copied before the submission below moves the parameters away, because whether a second pass is
  // needed is known only from the first outcome.
  kept.emplace(parameters);
  auto first = co_await patcher_worker::submit_user_check(worker, std::move(parameters), product_id.bytes, origin, request);
  if (!first) co_return std::unexpected(std::move(first.error()));

  Estimate estimate = estimate_of(*first);
  // The second pass runs under the same origin and request. If it fails, the whole check fails,
  // although the first pass succeeded. Its result replaces the estimate and is not added to it,
  // because repair_estimate already merges both passes.
  if (first->repair) {
    auto second = co_await patcher_worker::submit_user_check(worker, without_install(std::move(*kept)), product_id.bytes, origin, request);
    if (!second) co_return std::unexpected(std::move(second.error()));
    estimate = repair_estimate(*first, *second);
  }
  // Releases the spare parameters before the background estimate, which may take up to the whole
  // limit.
  kept.reset();

  // A check that found nothing skips the background modules on purpose. Their bytes would make the
  // sizes nonzero, and status_after_check would then report a current install as OutOfDate.
  if (has_plan_entries(*first) || first->repair) {
    std::optional<background_estimate::BackgroundEstimate> extra;
    // Without a request there is no pause to race against, so only the time limit cuts the
    // estimate short.
    if (request == nullptr) {
      extra = co_await limited_background_estimate(context, product_id, runtime::CancellationToken{}, estimate_limit);
    } else {
      // Two kinds of nothing are kept apart. The lambda always returns a value, empty when there
      // is no estimate, so an error here comes from the race itself and ends the check. The
      // captured references stay valid because this coroutine is suspended until the race is over.
      auto raced = co_await patcher_worker::prepare(*request, [&](runtime::CancellationToken token)
                                                                  -> boost::asio::awaitable<AgentResult<std::optional<background_estimate::BackgroundEstimate>>> {
        co_return co_await limited_background_estimate(context, product_id, std::move(token), estimate_limit);
      });
      if (!raced) co_return std::unexpected(std::move(raced.error()));
      extra = std::move(*raced);
    }
    if (extra) {
      // Saturates instead of wrapping round to a small number; summarize then refuses the total.
      estimate.compressed = saturating_add(estimate.compressed, extra->compressed_bytes);
      estimate.uncompressed = saturating_add(estimate.uncompressed, extra->uncompressed_bytes);
    }
  }
  // The first outcome supplies the manifest id and both flags; the second pass affects only the
  // sizes.
  co_return summarize(*first, estimate);
}

boost::asio::awaitable<AgentResult<CheckSummary>> check_with_kind(PatchContext context, runtime::Uuid product_id,
                                                                 WorkerOperationOrigin origin) {
  const auto& worker = context.state->patcher_worker;
  auto request = worker.register_request(patcher_worker::check_kind(origin), product_id.bytes);
  worker.preempt_background();
  // Read after the request is registered and before any preparation, so a product that has left
  // CheckingForUpdate by now costs no further work.
  if (context.state->patch_state->snapshot(product_id.bytes).state != ProductStatus::CheckingForUpdate)
    co_return std::unexpected(patcher_worker::request_paused_error());
  auto parameters = co_await patcher_worker::prepare(
      request, [&](runtime::CancellationToken token) { return prepare_check_parameters(context, product_id, std::move(token)); });
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));
  // The request is a local passed by address. Awaiting here keeps it alive until execute_check has
  // finished with it.
  co_return co_await execute_check(context, std::move(*parameters), product_id, &request, origin);
}

boost::asio::awaitable<AgentResult<CheckSummary>> check_prepared(PatchContext context, CheckParameters parameters,
                                                                const patcher_worker::RequestHandle& request) {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "check_prepared");
  // The product id is taken from the request, so the check cannot run for a different product than
  // the one registered.
  co_return co_await execute_check(context, std::move(parameters), runtime::Uuid{request.operation().product_id}, &request,
                                  WorkerOperationOrigin::Background);
}

// Unlike check_with_kind, it neither preempts background work nor looks at the product's status.
boost::asio::awaitable<AgentResult<CheckSummary>> check(PatchContext context, runtime::Uuid product_id) {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "check", {runtime::log::field("product_id", product_id.to_string())});
  auto request = context.state->patcher_worker.register_request(patcher_worker::WorkerOperationKind::CheckBackground, product_id.bytes);
  auto parameters = co_await patcher_worker::prepare(
      request, [&](runtime::CancellationToken token) { return prepare_check_parameters(context, product_id, std::move(token)); });
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));
  co_return co_await check_prepared(context, std::move(*parameters), request);
}

}  // namespace duskline::operations::patch::check
