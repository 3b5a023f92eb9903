#pragma once
// Checks: whether an install is what its current release says, without
// writing to it. The parameters are prepared like a patch's (install
// record, modules resolved through the registry, manifests imported, the
// root checked) and the Check command runs on the patcher worker: a check
// the player asked for (origin UserRequest) pushes background work aside
// and waits its turn; a background check makes one attempt and fails with
// patcher_busy when the worker is taken.

#include <chrono>
#include <cstdint>
#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/check_estimate.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "patcher/patch/operations/request.hpp"

namespace duskline::operations::patch::check {

inline constexpr std::string_view kTarget = "duskline::operations::patch::check";

// A background estimate that takes longer is left out of the check's.
inline constexpr std::chrono::seconds kBackgroundEstimateLimit{20};

// 16 upper-case hexadecimal digits, zero-padded.
std::string manifest_id_text(std::uint64_t id);

// out_of_date when either estimate is above 0 or a repair is needed (with
// the estimate), up_to_date otherwise; has_plan plays no part.
std::pair<patch_state::ProductStatus, std::optional<patch_state::DownloadEstimate>> status_after_check(const CheckSummary& summary);

// product_not_installed "install metadata missing for product <id>"
// without an install.
boost::asio::awaitable<errors::AgentResult<patcher::patch::updater::CheckParameters>> prepare_check_parameters(
    PatchContext context, runtime::Uuid product_id, runtime::CancellationToken token);

// The Check command through the worker (under the request when one is
// given), condensed. Repair findings bring a second pass without the
// install (the manifests alone: no root, no exceptions, switches 1 and 2
// off) whose plan tells the chunks a repair fetches. When the check found
// work, the background modules' estimate is added to both sizes, unless it
// fails, has nothing or takes longer than `estimate_limit` (then it is
// cancelled, waited for and left out).
boost::asio::awaitable<errors::AgentResult<CheckSummary>> execute_check(
    PatchContext context, patcher::patch::updater::CheckParameters parameters, runtime::Uuid product_id,
    const patcher_worker::RequestHandle* request,
    patcher_worker::WorkerOperationOrigin origin, std::chrono::steady_clock::duration estimate_limit = kBackgroundEstimateLimit);

// A whole check of one origin: the request registered, background
// downloads preempted, then (unless the product is no longer
// checking_for_update: cancelled "patcher request was paused") the
// preparation raced against the request's pause and the check.
boost::asio::awaitable<errors::AgentResult<CheckSummary>> check_with_kind(PatchContext context, runtime::Uuid product_id,
                                                                        patcher_worker::WorkerOperationOrigin origin);

// A background check with parameters prepared ahead, under the request
// they were prepared under.
boost::asio::awaitable<errors::AgentResult<CheckSummary>> check_prepared(PatchContext context,
                                                                       patcher::patch::updater::CheckParameters parameters,
                                                                       const patcher_worker::RequestHandle& request);

// A background check of the product, whatever its status.
boost::asio::awaitable<errors::AgentResult<CheckSummary>> check(PatchContext context, runtime::Uuid product_id);

}  // namespace duskline::operations::patch::check
