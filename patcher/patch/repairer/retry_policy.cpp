/*
 * Turns configured retry settings into a policy, steps through its delays, and picks the rechunk
 * concurrency.
 */
#include "patcher/patch/repairer/retry_policy.hpp"

#include <algorithm>

namespace patcher::patch::repairer {

IoRetryPolicy IoRetryPolicy::from_settings(std::int32_t retry_count, double min_delay_seconds,
                                           double max_delay_seconds) {
  IoRetryPolicy policy;
  policy.max_retries = static_cast<std::uint32_t>(std::max(retry_count, 0));
  policy.min_delay = RetryDuration(std::max(min_delay_seconds, 0.0));
  // The cap is set even when it is 0, which makes next() return zero delays.
  policy.max_delay = RetryDuration(std::max(max_delay_seconds, 0.0));
  return policy;
}

std::optional<RetryDuration> RetryDelays::next() {
  // Without max_retries the sequence doesn't end; with 0 the first call already returns nullopt.
  if (policy_.max_retries && taken_ >= *policy_.max_retries) return std::nullopt;
  RetryDuration delay = policy_.min_delay;
  // With a minimum of 1 s, a maximum of 5 s and factor 2 the delays run 1, 2, 4, 5, 5: 4 doubles
  // to 8 and is cut to 5.
  if (previous_) {
    delay = *previous_;
    if (!policy_.max_delay || *previous_ < *policy_.max_delay) delay = *previous_ * static_cast<double>(policy_.factor);
  }
  if (policy_.max_delay) delay = std::min(delay, *policy_.max_delay);
  ++taken_;
  previous_ = delay;
  return delay;
}

std::uint64_t rechunk_concurrency(std::uint64_t configured, std::uint64_t configured_minimum,
                                  std::uint64_t processor_count) {
  if (configured != 0) return configured;
  return std::max(configured_minimum, processor_count == 0 ? std::uint64_t{4} : processor_count);
}

}  // namespace patcher::patch::repairer
