#pragma once
// Per-origin load and health, and the capacity rule that turns them into a
// target of bytes in flight.

#include <cstdint>
#include <optional>

namespace patcher::patch::endpoint_groups {

inline constexpr std::uint64_t kMiB = 1048576;

// One per endpoint origin, created zeroed on first use and kept for the
// scheduler's life. Counters saturate. Guarded by the scheduler's mutex.
struct EndpointState {
  std::optional<double> throughput_ewma;        // bytes per second of successful requests
  std::optional<double> large_throughput_ewma;  // the same over requests of at least 1 MiB
  std::uint64_t consecutive_failures = 0;
  std::uint64_t cooldown_until_ms = 0;          // Unix ms; 0 = none
  std::uint64_t last_failure_generation = 0;
  std::uint64_t last_success_generation = 0;
  std::uint64_t in_flight_requests = 0;
  std::uint64_t in_flight_bytes = 0;

  // The cool-down only holds while no success at least as new as the last
  // counted failure has been recorded.
  std::uint64_t effective_cooldown_until_ms() const {
    return last_success_generation < last_failure_generation ? cooldown_until_ms : 0;
  }
};

// Bytes an endpoint of `weight` base URLs may have in flight when asked for a
// batch of `batch_bytes`: about three seconds of its measured throughput per
// base URL, at least one batch and at most 32 MiB per base URL (unless one
// batch is larger). Without a measurement: one batch per base URL.
std::uint64_t target_in_flight_bytes(std::uint64_t batch_bytes, std::uint64_t weight,
                                     std::optional<double> throughput_ewma);

// Cool-down after the `consecutive_failures`-th failure in a row: 15, 30, 45,
// then 60 seconds.
std::uint64_t cooldown_ms_for(std::uint64_t consecutive_failures);

// The moving average after one more measurement.
double next_ewma(std::optional<double> previous, double rate);

}  // namespace patcher::patch::endpoint_groups
