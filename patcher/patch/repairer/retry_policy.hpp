#pragma once
// IoRetryPolicy: the exponential retry policy of a repair (purge, path
// deletion, opening a file to rechunk). Plain value; every use starts a fresh
// RetryDelays sequence from it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace patcher::patch::repairer {

using RetryDuration = std::chrono::duration<double>;

struct IoRetryPolicy {
  std::optional<std::uint32_t> max_retries;
  RetryDuration min_delay{0};
  std::optional<RetryDuration> max_delay;
  float factor = 2.0F;

  // From the configured count (negative counts as 0) and delays in seconds.
  static IoRetryPolicy from_settings(std::int32_t retry_count, double min_delay_seconds, double max_delay_seconds);
};

// The delays of one use of a policy: min_delay first, then doubled while the
// previous one is below max_delay (never above it); ends after max_retries.
class RetryDelays {
 public:
  explicit RetryDelays(const IoRetryPolicy& policy) : policy_(policy) {}
  std::optional<RetryDuration> next();

 private:
  IoRetryPolicy policy_;
  std::uint32_t taken_ = 0;
  std::optional<RetryDuration> previous_;
};

// rechunk_concurrency as the callers set it: the configured value, or the
// larger of the configured minimum and the processor count (4 when 0).
std::uint64_t rechunk_concurrency(std::uint64_t configured, std::uint64_t configured_minimum,
                                  std::uint64_t processor_count);

}  // namespace patcher::patch::repairer
