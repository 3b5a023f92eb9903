#include "duskline/operations/patch/check.hpp"

#include <limits>

#include <fmt/format.h>

#include "duskline/operations/patch/prepare.hpp"
#include "duskline/patcher_worker/preemption.hpp"

namespace duskline::operations::patch::check {

using errors::AgentError;
using errors::AgentResult;
using patch_state::ProductStatus;
using patcher::patch::updater::CheckParameters;
using patcher_worker::WorkerOperationOrigin;

std::string manifest_id_text(std::uint64_t id) { return fmt::format("{:016X}", id); }

std::pair<ProductStatus, std::optional<patch_state::DownloadEstimate>> status_after_check(const CheckResult& r) {
  if (r.download_estimate_compressed_bytes > 0 || r.download_estimate_uncompressed_bytes > 0 || r.has_repair)
    return {ProductStatus::OutOfDate,
            patch_state::DownloadEstimate{static_cast<std::uint64_t>(r.download_estimate_compressed_bytes),
                                          static_cast<std::uint64_t>(r.download_estimate_uncompressed_bytes)}};
  return {ProductStatus::UpToDate, std::nullopt};
}

boost::asio::awaitable<AgentResult<CheckParameters>> prepare_check_parameters(PatchContext context, runtime::Uuid product_id,
                                                                              runtime::CancellationToken token) {
  auto prepared = co_await prepare_request(std::move(context), product_id, false, token);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto& patch = prepared->parameters;

  CheckParameters p;
  p.release_location = std::move(patch.release_location);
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

boost::asio::awaitable<AgentResult<CheckResult>> execute_check(PatchContext context, CheckParameters parameters,
                                                               const patcher_worker::RequestHandle& request,
                                                               WorkerOperationOrigin origin) {
  auto reply = co_await patcher_worker::submit_user_check(context.state->patcher_worker, std::move(parameters),
                                                          request.operation().product_id, origin, &request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  CheckResult result;
  result.manifest_id = reply->manifest_id;
  result.has_repair = reply->repair.has_value();
  result.has_plan = reply->plan.has_value();
  if (reply->plan) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (reply->plan->download_compressed_bytes > kMax)
      co_return std::unexpected(AgentError::message("download_estimate_compressed_bytes overflow"));
    if (reply->plan->download_uncompressed_bytes > kMax)
      co_return std::unexpected(AgentError::message("download_estimate_uncompressed_bytes overflow"));
    result.download_estimate_compressed_bytes = static_cast<std::int64_t>(reply->plan->download_compressed_bytes);
    result.download_estimate_uncompressed_bytes = static_cast<std::int64_t>(reply->plan->download_uncompressed_bytes);
  }
  co_return result;
}

boost::asio::awaitable<AgentResult<CheckResult>> check_with_kind(PatchContext context, runtime::Uuid product_id,
                                                                 WorkerOperationOrigin origin) {
  const auto& worker = context.state->patcher_worker;
  auto request = worker.register_request(patcher_worker::check_kind(origin), product_id.bytes);
  worker.preempt_background();
  if (context.state->patch_state->snapshot(product_id.bytes).state != ProductStatus::CheckingForUpdate)
    co_return std::unexpected(patcher_worker::request_paused_error());
  auto parameters = co_await patcher_worker::prepare(
      request, [&](runtime::CancellationToken token) { return prepare_check_parameters(context, product_id, std::move(token)); });
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));
  co_return co_await execute_check(context, std::move(*parameters), request, origin);
}

boost::asio::awaitable<AgentResult<CheckResult>> check_prepared(PatchContext context, CheckParameters parameters,
                                                                const patcher_worker::RequestHandle& request) {
  co_return co_await execute_check(context, std::move(parameters), request, WorkerOperationOrigin::Background);
}

boost::asio::awaitable<AgentResult<CheckResult>> check(PatchContext context, runtime::Uuid product_id) {
  auto request = context.state->patcher_worker.register_request(patcher_worker::WorkerOperationKind::CheckBackground, product_id.bytes);
  auto parameters = co_await patcher_worker::prepare(
      request, [&](runtime::CancellationToken token) { return prepare_check_parameters(context, product_id, std::move(token)); });
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));
  co_return co_await execute_check(context, std::move(*parameters), request, WorkerOperationOrigin::Background);
}

}  // namespace duskline::operations::patch::check
