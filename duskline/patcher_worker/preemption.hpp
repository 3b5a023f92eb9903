#pragma once
// Submissions that push background work aside, and the waits for it:
//   submit_user_check   a check; origin UserRequest preempts a background
//                       check or background download and retries every
//                       25 ms until the worker takes it, a pause or a
//                       refusal not caused by background work ends it;
//                       origin Background makes one attempt
//   send_command        a background download's patch command, one attempt
//   patch_with_request  a foreground patch; a running check (either origin)
//                       is cancelled and background work preempted, and it
//                       retries every 25 ms until the worker takes it, then
//                       waits for the patch's reply; a pause ("patcher request
//                       was paused") or a refusal not caused by a check or
//                       background work (another patch: "patcher is busy")
//                       ends it
//   preempt_and_wait    returns once no background download is left
//   wait_until_idle     returns once the busy flag is clear

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "duskline/patcher_worker/request.hpp"

namespace duskline::patcher_worker {

inline constexpr std::chrono::milliseconds kPreemptionPoll{25};

boost::asio::awaitable<CheckReply> submit_user_check(const PatcherWorker& worker, CheckParameters parameters,
                                                     ProductId product_id, WorkerOperationOrigin origin,
                                                     const RequestHandle* request);

boost::asio::awaitable<PatchReply> send_command(const PatcherWorker& worker, PatchRequestParameters parameters,
                                                const RequestHandle& request);

boost::asio::awaitable<PatchReply> patch_with_request(const PatcherWorker& worker, const RequestHandle& request,
                                                      const PatchRequestParameters& parameters);

boost::asio::awaitable<void> preempt_and_wait(const PatcherWorker& worker);

boost::asio::awaitable<void> wait_until_idle(const PatcherWorker& worker);

}  // namespace duskline::patcher_worker
