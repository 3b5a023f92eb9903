/*
 * Holds the scheduler's arithmetic for byte targets, cool-down lengths and moving averages, each
 * computed from its arguments alone.
 */
#include "patcher/patch/endpoint_groups/endpoint_state.hpp"

#include <algorithm>
#include <cmath>

#include "patcher/patch/endpoint_groups/saturating.hpp"

namespace patcher::patch::endpoint_groups {

std::uint64_t target_in_flight_bytes(std::uint64_t batch_bytes, std::uint64_t weight,
                                     std::optional<double> throughput_ewma) {
  const std::uint64_t floor = saturating_mul(std::max<std::uint64_t>(batch_bytes, 1), weight);
  // For a 1 MiB batch and weight 2 the floor is 2 MiB and the cap 64 MiB; at 5 MiB/s the target is
  // 3 * 5 * 2 = 30 MiB.
  const std::uint64_t cap = std::max(floor, saturating_mul(weight, 32 * kMiB));
  if (!throughput_ewma) return floor;
  const std::uint64_t per_url = saturating_from_double(std::round(3.0 * *throughput_ewma));
  return std::min(std::max(saturating_mul(per_url, weight), floor), cap);
}

std::uint64_t cooldown_ms_for(std::uint64_t consecutive_failures) {
  // Clamping before the multiplication keeps a huge failure count from overflowing.
  return std::min<std::uint64_t>(consecutive_failures, 4) * 15000;
}

double next_ewma(std::optional<double> previous, double rate) {
  if (!previous) return rate;
  // An average of 10 and a new rate of 20 give 6.5 + 7 = 13.5.
  return std::fma(0.65, *previous, 0.35 * rate);
}

}  // namespace patcher::patch::endpoint_groups
