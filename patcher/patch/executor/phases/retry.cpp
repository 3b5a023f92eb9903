/*
 * Turns the configured retry numbers into a usable policy, hands out its waits one at a time, and
 * suspends the calling coroutine for each.
 */
#include "patcher/patch/executor/phases/retry.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace patcher::patch::executor::phases {

FileRetryPolicy FileRetryPolicy::from_config(std::int32_t max_retries, double min_delay_secs, double max_delay_secs) {
  FileRetryPolicy policy;
  policy.max_retries = max_retries < 0 ? std::nullopt : std::optional<std::uint32_t>(std::uint32_t(max_retries));
  policy.first_delay = RetryDuration(std::max(0.0, min_delay_secs));
  // The cap is raised to the first delay when configured lower: a minimum of 5 and a maximum of 3
  // give waits of 5 seconds throughout.
  policy.max_delay = RetryDuration(std::max(policy.first_delay.count(), max_delay_secs));
  return policy;
}

std::optional<RetryDuration> RetryDelays::next() {
  if (policy_.max_retries && taken_ >= *policy_.max_retries) return std::nullopt;
  ++taken_;
  RetryDuration delay = previous_ ? std::min(*previous_ * 2.0, policy_.max_delay) : policy_.first_delay;
  previous_ = delay;
  return delay;
}

boost::asio::awaitable<void> RetrySleeper::sleep(RetryDuration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  // Redirecting the error here keeps an aborted wait from throwing; the sleep then just ends
  // early.
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace patcher::patch::executor::phases
