#pragma once
// The choice among a group's endpoints for one reservation, kept free of
// locking and logging so that every rule can be checked on its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "patcher/patch/endpoint_groups/endpoint_state.hpp"

namespace patcher::patch::endpoint_groups {

// One base URL of the group as a reservation of `batch_bytes` sees it.
struct EndpointCandidate {
  std::uint64_t weight = 1;
  bool cooling = false;
  std::uint64_t cooldown_until_ms = 0;  // effective end; 0 = none
  std::optional<double> throughput_ewma;
  std::optional<double> large_throughput_ewma;
  std::uint64_t in_flight_requests = 0;
  std::uint64_t in_flight_bytes = 0;
  std::uint64_t target = 0;   // bytes it may have in flight
  std::uint64_t deficit = 0;  // room left under the target
  bool eligible = false;      // not cooling, and room for one more request
};

EndpointCandidate make_candidate(const EndpointState& state, std::uint64_t weight, std::uint64_t batch_bytes,
                                 std::uint64_t now_ms);

// Either the chosen candidate's index or how long to wait before asking again.
struct EndpointChoice {
  std::optional<std::size_t> chosen;
  std::chrono::milliseconds wait{0};
};

// `candidates` in rotation order. Picks the most room, then the fewest
// requests, then the fewest bytes, then the earliest; skips cooling ones and,
// while some usable endpoint is not slow, endpoints whose large-transfer
// average is under an eighth of the best. Without a choice: the time until
// the first cool-down ends when every endpoint cools down, else at most
// 250 ms.
EndpointChoice choose_endpoint(std::span<const EndpointCandidate> candidates, std::uint64_t now_ms);

}  // namespace patcher::patch::endpoint_groups
