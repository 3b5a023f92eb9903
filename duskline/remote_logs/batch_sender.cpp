/*
 * Repeats a failed post through the wrapped sender until the outcome is no longer a retried kind
 * or the retries run out. The caller gets the last outcome, whether success or failure, and is
 * blocked during the pauses.
 */
#include "duskline/remote_logs/batch_sender.hpp"

#include <algorithm>

#include "runtime/backoff.hpp"

namespace duskline::remote_logs {

bool is_retried(const SendOutcome& o) {
  if (!o.status) return true;
  const int s = *o.status;
  return s == 408 || s == 429 || (s >= 500 && s <= 599);
}

RetryingSender::RetryingSender(std::unique_ptr<LogBatchSender> inner, RetrySettings settings, Pause pause,
                               std::uint64_t seed)
    : inner_(std::move(inner)), settings_(settings), pause_(std::move(pause)), rng_(seed) {}

SendOutcome RetryingSender::post(const std::string& body, const std::string& bearer_token) {
  auto outcome = inner_->post(body, bearer_token);
  // The first attempt is not counted, so max_retries = 3 allows four posts; zero or less allows
  // just one.
  for (int n = 0; n < settings_.max_retries && is_retried(outcome); ++n) {
    // With the default settings the upper bounds for n = 0, 1 and 2 are 200, 400 and 800 ms.
    const auto cap = static_cast<std::int64_t>(runtime::capped_backoff(static_cast<double>(settings_.base.count()),
                                                                       static_cast<double>(settings_.max_delay.count()),
                                                                       static_cast<std::uint32_t>(n)));
    std::uniform_int_distribution<std::int64_t> dist(0, cap);
    pause_(std::chrono::milliseconds(dist(rng_)));
    outcome = inner_->post(body, bearer_token);
  }
  return outcome;
}

}  // namespace duskline::remote_logs
