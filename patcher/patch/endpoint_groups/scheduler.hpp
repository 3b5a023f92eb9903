#pragma once
// EndpointGroupScheduler: which base URL of an endpoint group serves the next
// batch of range requests. Load is spread by a per-origin target of bytes in
// flight derived from measured throughput; endpoints that are cooling down
// after failures, or much slower than the best one, are skipped; when no
// endpoint can take a batch the caller is told how long to wait.
//
// One scheduler serves one patch operation and is shared (by shared_ptr)
// between the manifest import, the download queue's worker loop and every
// batch task. All of its state sits behind one mutex, held only for a few
// reads and writes and never across I/O or a log call.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "patcher/patch/endpoint_groups/endpoint_state.hpp"
#include "patcher/patch/endpoint_groups/random_source.hpp"
#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::endpoint_groups {

// Endpoint group id -> the group's base URLs (no trailing "/"), in order.
using EndpointGroupMap = std::map<std::uint16_t, std::vector<std::string>>;

namespace detail {
struct SchedulerCore;
}

// Reserved capacity on one endpoint. Move-only; released exactly once, by
// release(), record_success or release_after_failure, or at the latest by the
// destructor, so a dropped selection never leaks capacity. Outlives the
// scheduler safely (it shares the state it reserved on).
class EndpointSelection {
 public:
  struct Released {
    std::uint64_t in_flight_requests = 0;  // of the endpoint, after this release
    std::uint64_t in_flight_bytes = 0;
  };

  EndpointSelection(EndpointSelection&& other) noexcept;
  EndpointSelection& operator=(EndpointSelection&& other) noexcept;
  EndpointSelection(const EndpointSelection&) = delete;
  EndpointSelection& operator=(const EndpointSelection&) = delete;
  ~EndpointSelection();

  std::uint16_t endpoint_group_id() const { return group_id_; }
  const std::string& endpoint_base_url() const { return base_url_; }
  const std::string& endpoint_origin() const { return origin_; }
  std::uint64_t selection_generation() const { return generation_; }
  std::uint64_t batch_bytes() const { return batch_bytes_; }
  std::uint64_t endpoint_weight() const { return weight_; }
  bool released() const;

  // Gives the reserved capacity back. Only the first call does anything and
  // returns the endpoint's counts after it.
  std::optional<Released> release();

 private:
  friend class EndpointGroupScheduler;
  EndpointSelection(std::shared_ptr<detail::SchedulerCore> core, EndpointState* state, std::uint16_t group_id,
                    std::string base_url, std::string origin, std::uint64_t generation, std::uint64_t batch_bytes,
                    std::uint64_t weight);
  // Caller holds the core's mutex.
  std::optional<Released> release_locked();

  std::shared_ptr<detail::SchedulerCore> core_;  // null once moved from
  EndpointState* state_ = nullptr;               // owned by core_
  std::uint16_t group_id_ = 0;
  std::string base_url_;
  std::string origin_;
  std::uint64_t generation_ = 0;
  std::uint64_t batch_bytes_ = 0;
  std::uint64_t weight_ = 0;
  bool released_ = false;  // guarded by core_'s mutex
};

// No endpoint can take the batch now; ask again after `duration`.
struct ReserveWait {
  std::chrono::milliseconds duration{0};
};

using Reservation = std::variant<EndpointSelection, ReserveWait>;

// The manifest import's choice: try base_urls from start_index on, wrapping.
struct NextEndpointSelection {
  std::vector<std::string> base_urls;
  std::size_t start_index = 0;
  std::uint64_t selection_generation = 0;
};

class EndpointGroupScheduler {
 public:
  // With the system clock and a random source seeded from the system.
  explicit EndpointGroupScheduler(EndpointGroupMap groups);
  EndpointGroupScheduler(EndpointGroupMap groups, std::shared_ptr<runtime::Clock> clock, std::shared_ptr<RandomSource> random);
  EndpointGroupScheduler(const EndpointGroupScheduler&) = delete;
  EndpointGroupScheduler& operator=(const EndpointGroupScheduler&) = delete;
  ~EndpointGroupScheduler();

  // An endpoint with `batch_bytes` already reserved on it, or a wait. Fails
  // only for a group that is missing or has no base URLs.
  PatcherResult<Reservation> reserve(std::uint16_t group_id, std::uint64_t batch_bytes);

  // Records a successful transfer of `bytes` in `elapsed`, then releases.
  void record_success(EndpointSelection& selection, std::uint64_t bytes, std::chrono::nanoseconds elapsed);

  // Counts a failure (`error` is its display text) unless a newer outcome is
  // known, cooling the endpoint down; then releases.
  void release_after_failure(EndpointSelection& selection, std::string_view error);

  // Round-robin start for trying every endpoint of a group in turn: the first
  // endpoint from the group's next position on that is not cooling down (that
  // position itself when all are). Advances the position and the selection
  // generation; reserves nothing and changes no endpoint state.
  PatcherResult<NextEndpointSelection> select_next_endpoint(std::uint16_t group_id);

  // The group's base URLs, or null when the table has no such group.
  const std::vector<std::string>* base_urls(std::uint16_t group_id) const;

  // A copy of an origin's state, if it was ever used.
  std::optional<EndpointState> endpoint_state(std::string_view origin) const;

 private:
  struct GroupEndpoint {
    std::string base_url;
    std::string origin;
    std::uint64_t weight = 1;
  };
  struct Group {
    std::vector<std::string> base_urls;
    std::vector<GroupEndpoint> endpoints;  // same order, with origins and weights worked out once
  };

  PatcherResult<const Group*> find_group(std::uint16_t group_id) const;
  // Caller holds the mutex.
  std::uint64_t advance_generation_locked();
  std::uint64_t advance_rotation_locked(std::uint16_t group_id, std::uint64_t endpoint_count);

  std::map<std::uint16_t, Group> groups_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::shared_ptr<detail::SchedulerCore> core_;
};

}  // namespace patcher::patch::endpoint_groups
