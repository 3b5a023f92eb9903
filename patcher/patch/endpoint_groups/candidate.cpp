/*
 * Reduces the shared state of each endpoint to a plain snapshot, then picks one snapshot to carry
 * a batch. The scheduler's reserve calls make_candidate for each endpoint in rotation order while
 * it holds its mutex, and hands the list to choose_endpoint, which returns an index into that same
 * list or a time to wait. Neither function changes endpoint state, so the caller has to book the
 * bytes itself before it unlocks.
 */
#include "patcher/patch/endpoint_groups/candidate.hpp"

#include <algorithm>
#include <cmath>

#include "patcher/patch/endpoint_groups/saturating.hpp"

namespace patcher::patch::endpoint_groups {
namespace {

constexpr std::uint64_t kCapacityWaitMs = 250;

bool finite(const std::optional<double>& value) { return value && std::isfinite(*value); }

// `a` goes before `b`: more room, then fewer requests, then fewer bytes.
bool better(const EndpointCandidate& a, const EndpointCandidate& b) {
  if (a.deficit != b.deficit) return a.deficit > b.deficit;
  if (a.in_flight_requests != b.in_flight_requests) return a.in_flight_requests < b.in_flight_requests;
  return a.in_flight_bytes < b.in_flight_bytes;
}

}  // namespace

EndpointCandidate make_candidate(const EndpointState& state, std::uint64_t weight, std::uint64_t batch_bytes,
                                 std::uint64_t now_ms) {
  EndpointCandidate c;
  c.weight = weight;
  c.cooldown_until_ms = state.effective_cooldown_until_ms();
  c.cooling = now_ms < c.cooldown_until_ms;
  c.throughput_ewma = state.throughput_ewma;
  c.large_throughput_ewma = state.large_throughput_ewma;
  c.in_flight_requests = state.in_flight_requests;
  c.in_flight_bytes = state.in_flight_bytes;
  c.target = target_in_flight_bytes(batch_bytes, weight, c.throughput_ewma);
  // Stops at 0 when the endpoint already carries its target or more, which can happen because a
  // whole batch is booked even past the target.
  c.deficit = saturating_sub(c.target, c.in_flight_bytes);
  // Before a throughput is known, one request per base URL.
  c.eligible = !c.cooling && (c.throughput_ewma || c.in_flight_requests < weight) && c.in_flight_bytes < c.target;
  return c;
}

EndpointChoice choose_endpoint(std::span<const EndpointCandidate> candidates, std::uint64_t now_ms) {
  std::optional<double> best_large;
  for (const auto& c : candidates) {
    // NaN never compares greater, so it never becomes the best.
    if (c.large_throughput_ewma && !std::isnan(*c.large_throughput_ewma) &&
        (!best_large || *c.large_throughput_ewma > *best_large)) {
      best_large = c.large_throughput_ewma;
    }
  }
  // With a best of 80 MiB/s an endpoint at 9 is slow (80 > 72), while one at exactly 10 is not. An
  // endpoint without a large-transfer average is never slow, so a new one still gets its turn.
  const auto slow = [&](const EndpointCandidate& c) {
    return finite(best_large) && finite(c.large_throughput_ewma) && *best_large > 8.0 * *c.large_throughput_ewma;
  };
  // A usable endpoint that is merely full also switches the filter on: the batch then waits for it
  // instead of going to a slow one.
  const bool slow_filter = finite(best_large) && std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
                             return !c.cooling && !slow(c);
                           });

  EndpointChoice choice;
  bool left_out = false;
  std::optional<std::uint64_t> soonest_cooldown_end;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.cooling) {
      soonest_cooldown_end = std::min(soonest_cooldown_end.value_or(kU64Max), c.cooldown_until_ms);
    } else if (!c.eligible || (slow_filter && slow(c))) {
      // An endpoint that is not cooling was passed over. Its capacity may come back at any moment,
      // so the wait below must not be as long as a cool-down.
      left_out = true;
    } else if (!choice.chosen || better(c, candidates[*choice.chosen])) {
      // Replaced only on a strict win, so equal candidates leave the earliest in rotation order in
      // place.
      choice.chosen = i;
    }
  }
  if (choice.chosen) return choice;

  std::uint64_t wait_ms = kCapacityWaitMs;
  if (soonest_cooldown_end) {
    const std::uint64_t until_cooled = saturating_sub(*soonest_cooldown_end, now_ms);
    // If the first cool-down ends in 12 seconds, the wait is 12000 ms when all endpoints cool
    // down, but 250 ms when one of them was only left out.
    wait_ms = left_out ? std::min(until_cooled, kCapacityWaitMs) : until_cooled;
  }
  // Far beyond any real cool-down; keeps the conversion to a signed count safe.
  wait_ms = std::min<std::uint64_t>(wait_ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
  choice.wait = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(wait_ms));
  return choice;
}

}  // namespace patcher::patch::endpoint_groups
