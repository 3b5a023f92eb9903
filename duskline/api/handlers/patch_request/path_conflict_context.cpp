/*
 * Explains a patch that has already failed: a plan of the installed modules' manifests is built
 * first, then searched for conflicting paths as part of the request's preparation race. Failures
 * end here as an empty result, so the caller can still report the original error.
 */
#include "duskline/api/handlers/patch_request/path_conflict_context.hpp"

#include "duskline/operations/import_manifest.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/path_conflicts.hpp"
#include "runtime/log.hpp"

namespace duskline::api::handlers::patch_request {

boost::asio::awaitable<std::optional<errors::ErrorContext>> path_conflict_context(
    const operations::patch::PatchContext& context, const patcher_worker::RequestHandle& request,
    const install_metadata::InstallMetadata& metadata, const registry_client::ResolveResponse& resolution) {
  auto plan = operations::import_manifests(context.state->data_root, resolution,
                                           operations::installed_module_ids(metadata.modules));
  if (!plan) {
    runtime::log::warn(kTarget, "failed building manifest plan for path conflict attribution",
                       {runtime::log::field("error", plan.error().alternate())});
    co_return std::nullopt;
  }
  auto* pool = context.pool;
  auto span = preparation_span(metadata.product_id);
  // The plan's modules are moved through the lambda, which therefore has to be mutable and can run
  // only once with its list intact.
  auto attributed = co_await patcher_worker::prepare(
      request, [pool, modules = std::move(plan->modules)](runtime::CancellationToken token) mutable {
        return operations::path_conflicts::attribute(*pool, std::move(token), std::move(modules));
      });
  // A pause of the request arrives here too, as an error like the others.
  if (!attributed) {
    runtime::log::warn(kTarget, "failed attributing module path conflicts from cached manifests",
                       {runtime::log::field("error", attributed.error().alternate())});
    co_return std::nullopt;
  }
  // The search succeeded but found nothing to attribute, so nothing is logged.
  if (!*attributed) co_return std::nullopt;
  co_return errors::ErrorContext{errors::PathConflictContext{std::move(**attributed)}};
}

}  // namespace duskline::api::handlers::patch_request
