/*
 * Hands out base URLs for batches and learns from how the transfers end. reserve books bytes on an
 * endpoint and returns an EndpointSelection; passing that to record_success or
 * release_after_failure updates the endpoint's health and gives the bytes back. State is keyed by
 * origin in a shared SchedulerCore, so groups that use the same origin see each other's load.
 * Reservations carry rising generation numbers, and outcomes are compared by them, so that a late
 * result of an old reservation does not override a newer one.
 */
#include "patcher/patch/endpoint_groups/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "patcher/patch/endpoint_groups/base_url.hpp"
#include "patcher/patch/endpoint_groups/candidate.hpp"
#include "patcher/patch/endpoint_groups/saturating.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::endpoint_groups {

namespace detail {

// Everything mutable of a scheduler, shared with its selections so that a
// selection released after the scheduler is gone still finds its state.
struct SchedulerCore {
  // Guards the members below, the endpoint states inside the map, and the released_ flag of each
  // selection that shares this core.
  std::mutex mutex;
  // Element addresses stay valid across rehashing; selections point into it.
  std::unordered_map<std::string, EndpointState> states;
  // Cursor per group id, shared by reserve and select_next_endpoint. It is stored unreduced and
  // taken modulo the endpoint count when read.
  std::unordered_map<std::uint16_t, std::uint64_t> rotation;
  // The last number given out. The first one is 1, so a 0 in an endpoint's generation fields means
  // that no such outcome has been recorded.
  std::uint64_t generation = 0;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "patcher::patch::endpoint_groups::scheduler";
// Below this the elapsed time of a transfer is noise, not a measurement.
constexpr double kMinElapsedSecs = 2.220446049250313e-16;  // 2^-52

using runtime::log::Field;
using runtime::log::field;

// An endpoint without a measurement is logged as 0, so a 0 in the log does not mean a measured
// standstill.
double mib_per_second(const std::optional<double>& ewma) { return ewma ? *ewma / static_cast<double>(kMiB) : 0.0; }

std::vector<Field> identity_fields(const EndpointSelection& selection) {
  return {field("endpoint_group_id", selection.endpoint_group_id()),
          field("endpoint_base_url", selection.endpoint_base_url()),
          field("endpoint_origin", selection.endpoint_origin()),
          field("selection_generation", selection.selection_generation())};
}

std::vector<Field> with(std::vector<Field> fields, std::vector<Field> more) {
  for (auto& f : more) fields.push_back(std::move(f));
  return fields;
}

PatcherError missing_group(std::uint16_t group_id) {
  return PatcherError::invalid_state(fmt::format("Missing endpoint group {} for download", group_id));
}

PatcherError empty_group(std::uint16_t group_id) {
  return PatcherError::invalid_state(fmt::format("Endpoint group {} has no base URLs", group_id));
}

}  // namespace

// ---- EndpointSelection ----

EndpointSelection::EndpointSelection(std::shared_ptr<detail::SchedulerCore> core, EndpointState* state,
                                     std::uint16_t group_id, std::string base_url, std::string origin,
                                     std::uint64_t generation, std::uint64_t batch_bytes, std::uint64_t weight)
    : core_(std::move(core)),
      state_(state),
      group_id_(group_id),
      base_url_(std::move(base_url)),
      origin_(std::move(origin)),
      generation_(generation),
      batch_bytes_(batch_bytes),
      weight_(weight) {}

// Moving the shared_ptr leaves other.core_ null, and that null is what makes release() and the
// destructor of the moved-from object do nothing. Without it the same capacity would be given back
// twice.
EndpointSelection::EndpointSelection(EndpointSelection&& other) noexcept
    : core_(std::move(other.core_)),
      state_(std::exchange(other.state_, nullptr)),
      group_id_(other.group_id_),
      base_url_(std::move(other.base_url_)),
      origin_(std::move(other.origin_)),
      generation_(other.generation_),
      batch_bytes_(other.batch_bytes_),
      weight_(other.weight_),
      released_(other.released_) {}

EndpointSelection& EndpointSelection::operator=(EndpointSelection&& other) noexcept {
  if (this != &other) {
    // The reservation held so far has to be returned while core_ and state_ still refer to it;
    // once they are overwritten its bytes would stay counted on the old endpoint.
    release();
    core_ = std::move(other.core_);
    state_ = std::exchange(other.state_, nullptr);
    group_id_ = other.group_id_;
    base_url_ = std::move(other.base_url_);
    origin_ = std::move(other.origin_);
    generation_ = other.generation_;
    batch_bytes_ = other.batch_bytes_;
    weight_ = other.weight_;
    released_ = other.released_;
  }
  return *this;
}

EndpointSelection::~EndpointSelection() { release(); }

bool EndpointSelection::released() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return released_;
}

// Takes the mutex itself, and std::mutex is not recursive, so code that already holds the lock
// must call release_locked instead.
std::optional<EndpointSelection::Released> EndpointSelection::release() {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mutex);
  return release_locked();
}

// The released_ flag makes this idempotent: a selection released by an outcome is skipped when its
// destructor comes by later. The subtraction saturates because the additions do too, so the counts
// stop at 0 instead of wrapping.
std::optional<EndpointSelection::Released> EndpointSelection::release_locked() {
  if (released_) return std::nullopt;
  released_ = true;
  state_->in_flight_requests = saturating_sub(state_->in_flight_requests, 1);
  state_->in_flight_bytes = saturating_sub(state_->in_flight_bytes, batch_bytes_);
  return Released{state_->in_flight_requests, state_->in_flight_bytes};
}

// ---- EndpointGroupScheduler ----

EndpointGroupScheduler::EndpointGroupScheduler(EndpointGroupMap groups)
    : EndpointGroupScheduler(std::move(groups), std::make_shared<runtime::SystemClock>(),
                             std::make_shared<SystemRandomSource>()) {}

EndpointGroupScheduler::EndpointGroupScheduler(EndpointGroupMap groups, std::shared_ptr<runtime::Clock> clock,
                                               std::shared_ptr<RandomSource> random)
    : clock_(std::move(clock)), random_(std::move(random)), core_(std::make_shared<detail::SchedulerCore>()) {
  assert(clock_ && random_);
  for (auto& [id, urls] : groups) {
    Group group;
    std::unordered_map<std::string, std::uint64_t> origin_count;
    for (const auto& url : urls) {
      auto origin = parse_base_url(url);
      // Has to come before the next line moves the string away. The count includes repeated URLs.
      ++origin_count[origin];
      group.endpoints.push_back(GroupEndpoint{url, std::move(origin), 1});
    }
    // Needs a second pass, since a weight is known only after all URLs are counted. Two URLs on
    // host A and one on host B give the weights 2, 2 and 1.
    for (auto& endpoint : group.endpoints) endpoint.weight = origin_count[endpoint.origin];
    group.base_urls = std::move(urls);
    groups_.emplace(id, std::move(group));
  }
}

EndpointGroupScheduler::~EndpointGroupScheduler() = default;

// Takes no lock because groups_ is filled in the constructor and not changed afterwards; the
// returned pointer is good for the scheduler's lifetime. Refusing an empty group here also
// protects the callers, which divide by the endpoint count.
PatcherResult<const EndpointGroupScheduler::Group*> EndpointGroupScheduler::find_group(std::uint16_t group_id) const {
  const auto it = groups_.find(group_id);
  if (it == groups_.end()) return std::unexpected(missing_group(group_id));
  if (it->second.base_urls.empty()) return std::unexpected(empty_group(group_id));
  return &it->second;
}

const std::vector<std::string>* EndpointGroupScheduler::base_urls(std::uint16_t group_id) const {
  const auto it = groups_.find(group_id);
  return it == groups_.end() ? nullptr : &it->second.base_urls;
}

// The state is copied under the lock, so the caller gets figures that belong together, but they
// may be outdated as soon as it returns.
std::optional<EndpointState> EndpointGroupScheduler::endpoint_state(std::string_view origin) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->states.find(std::string(origin));
  if (it == core_->states.end()) return std::nullopt;
  return it->second;
}

std::uint64_t EndpointGroupScheduler::advance_generation_locked() {
  core_->generation = saturating_add(core_->generation, 1);
  return core_->generation;
}

std::uint64_t EndpointGroupScheduler::advance_rotation_locked(std::uint16_t group_id, std::uint64_t endpoint_count) {
  auto it = core_->rotation.find(group_id);
  if (it == core_->rotation.end()) {
    // The first position is random, so separate schedulers do not all start on the first URL. With
    // three endpoints and a draw of 2, the calls return 2, 0, 1 and so on.
    it = core_->rotation.emplace(group_id, uniform_below(*random_, endpoint_count)).first;
  }
  // The cursor wraps like an atomic counter would; only its residue matters.
  const std::uint64_t position = it->second++;
  return position % endpoint_count;
}

// Builds a rotated list of candidates, lets choose_endpoint pick one and books the batch on it.
// The lock is held from the snapshot to the booking; otherwise two threads could see the same free
// room and both take it.
PatcherResult<Reservation> EndpointGroupScheduler::reserve(std::uint16_t group_id, std::uint64_t batch_bytes) {
  auto found = find_group(group_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const Group& group = **found;
  const std::size_t n = group.endpoints.size();

  std::unique_lock lock(core_->mutex);
  const std::uint64_t generation = advance_generation_locked();
  const std::uint64_t start = advance_rotation_locked(group_id, n);
  const std::uint64_t now = clock_->unix_ms();

  std::vector<EndpointCandidate> candidates;
  std::vector<EndpointState*> states;
  candidates.reserve(n);
  states.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const GroupEndpoint& endpoint = group.endpoints[(start + i) % n];
    // Creates a zeroed state the first time an origin is seen. URLs of one origin get the same
    // state, and therefore candidates with equal figures.
    EndpointState& state = core_->states[endpoint.origin];
    states.push_back(&state);
    candidates.push_back(make_candidate(state, endpoint.weight, batch_bytes, now));
  }
  const EndpointChoice choice = choose_endpoint(candidates, now);
  // Nothing has been booked yet, but the generation and the rotation have moved on, so the next
  // attempt starts one endpoint later.
  if (!choice.chosen) return Reservation{ReserveWait{choice.wait}};

  // The choice is an index into the rotated list and must be mapped back: with three endpoints,
  // start 2 and choice 2, it is endpoint (2 + 2) % 3 = 1.
  const GroupEndpoint& endpoint = group.endpoints[(start + *choice.chosen) % n];
  const EndpointCandidate& picked = candidates[*choice.chosen];
  EndpointState& state = *states[*choice.chosen];
  // The whole batch is added, even where it goes past the target.
  state.in_flight_requests = saturating_add(state.in_flight_requests, 1);
  state.in_flight_bytes = saturating_add(state.in_flight_bytes, batch_bytes);
  EndpointSelection selection(core_, &state, group_id, endpoint.base_url, endpoint.origin, generation, batch_bytes,
                              endpoint.weight);
  // Also needed before the selection can be destroyed, because its destructor takes this same
  // mutex.
  lock.unlock();

  runtime::log::debug(kTarget, "Reserved patch endpoint capacity",
                      with(identity_fields(selection),
                           {field("batch_bytes", batch_bytes), field("endpoint_weight", endpoint.weight),
                            field("target_queue_bytes", picked.target),
                            field("in_flight_bytes_before", picked.in_flight_bytes),
                            field("in_flight_requests_before", picked.in_flight_requests),
                            field("queue_deficit_bytes", picked.deficit),
                            field("ewma_mib_s", mib_per_second(picked.throughput_ewma))}));
  return Reservation{std::move(selection)};
}

// Updates health first and releases afterwards, under one lock, so no other thread sees the freed
// capacity with the old figures. A moved-from selection is ignored.
void EndpointGroupScheduler::record_success(EndpointSelection& selection, std::uint64_t bytes,
                                            std::chrono::nanoseconds elapsed) {
  if (!selection.core_) return;
  // The state belongs to the selection's core while the lock below is taken on this scheduler's
  // core, so both must be the same object.
  assert(selection.core_ == core_);
  const double elapsed_secs = std::chrono::duration<double>(elapsed).count();
  std::unique_lock lock(core_->mutex);
  EndpointState& state = *selection.state_;
  const std::uint64_t generation = selection.selection_generation();
  // Outcomes can arrive out of order, so an older success must not lower the number.
  state.last_success_generation = std::max(state.last_success_generation, generation);
  // If a failure of generation 7 is recorded, a success of generation 5 says nothing about the
  // endpoint since then and leaves the cool-down in force; a success of generation 8 ends it.
  const bool stale = generation < state.last_failure_generation;
  if (!stale) {
    state.consecutive_failures = 0;
    state.cooldown_until_ms = 0;
    // An empty or practically instant transfer still clears the failures above but yields no
    // usable rate, so the averages stay as they are.
    if (bytes > 0 && elapsed_secs > kMinElapsedSecs) {
      const double rate = static_cast<double>(bytes) / elapsed_secs;
      if (rate != 0.0 && !std::isinf(rate)) {
        state.throughput_ewma = next_ewma(state.throughput_ewma, rate);
        if (bytes >= kMiB) state.large_throughput_ewma = next_ewma(state.large_throughput_ewma, rate);
      }
    }
  }
  // Runs for stale outcomes as well, since the bytes are no longer in flight either way. It is
  // empty when the caller had already released the selection, and then no release is logged.
  const auto released = selection.release_locked();
  const double ewma_mib_s = mib_per_second(state.throughput_ewma);
  lock.unlock();

  if (stale) {
    runtime::log::debug(kTarget, "Ignoring stale endpoint success because a newer failure is recorded",
                        identity_fields(selection));
  }
  if (released) {
    runtime::log::debug(kTarget, "Released patch endpoint capacity after success",
                        with(identity_fields(selection),
                             {field("in_flight_requests_after", released->in_flight_requests),
                              field("in_flight_bytes_after", released->in_flight_bytes),
                              field("ewma_mib_s", ewma_mib_s)}));
  }
}

void EndpointGroupScheduler::release_after_failure(EndpointSelection& selection, std::string_view error) {
  if (!selection.core_) return;
  assert(selection.core_ == core_);
  const std::uint64_t now = clock_->unix_ms();
  std::unique_lock lock(core_->mutex);
  EndpointState& state = *selection.state_;
  const std::uint64_t generation = selection.selection_generation();
  // Compared with both kinds of outcome: with a success of generation 9 on record, a failure of
  // generation 6 neither counts nor starts a cool-down.
  const bool stale = generation < state.last_failure_generation || generation < state.last_success_generation;
  std::uint64_t failures = 0;
  std::uint64_t cooldown_ms = 0;
  if (!stale) {
    // The third failure in a row gives 45000 ms, counted from now, the wall-clock time read above.
    failures = saturating_add(state.consecutive_failures, 1);
    cooldown_ms = cooldown_ms_for(failures);
    state.consecutive_failures = failures;
    // Required for the cool-down to take effect: effective_cooldown_until_ms ignores the deadline
    // unless this number is above that of the last success.
    state.last_failure_generation = generation;
    state.cooldown_until_ms = saturating_add(now, cooldown_ms);
    // Speeds from before the failure no longer count. After the cool-down the endpoint is treated
    // as unmeasured and gets at most one request per base URL until a success supplies a new rate.
    state.throughput_ewma.reset();
    state.large_throughput_ewma.reset();
  }
  const auto released = selection.release_locked();
  lock.unlock();

  if (stale) {
    runtime::log::debug(kTarget, "Ignoring stale endpoint failure because a newer selection already succeeded or failed",
                        with(identity_fields(selection), {field("error", error)}));
  } else {
    runtime::log::info(kTarget, "Cooling down patch endpoint after download failure",
                       with(identity_fields(selection), {field("consecutive_failures", failures),
                                                         field("cooldown_ms", cooldown_ms), field("error", error)}));
  }
  if (released) {
    runtime::log::debug(kTarget, "Released patch endpoint capacity after failure",
                        with(identity_fields(selection),
                             {field("in_flight_requests_after", released->in_flight_requests),
                              field("in_flight_bytes_after", released->in_flight_bytes)}));
  }
}

// Shares the rotation and the generation counter with reserve, so calls to either one move the
// start of the other. Load and speed play no part here; only cool-downs are looked at.
PatcherResult<NextEndpointSelection> EndpointGroupScheduler::select_next_endpoint(std::uint16_t group_id) {
  auto found = find_group(group_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const Group& group = **found;
  const std::size_t n = group.endpoints.size();

  std::unique_lock lock(core_->mutex);
  const std::uint64_t generation = advance_generation_locked();
  const std::uint64_t start = advance_rotation_locked(group_id, n);
  const std::uint64_t now = clock_->unix_ms();
  std::optional<std::size_t> available;
  for (std::size_t i = 0; i < n && !available; ++i) {
    const std::size_t index = (start + i) % n;
    // Looked up, never created: the import leaves endpoint state alone.
    const auto it = core_->states.find(group.endpoints[index].origin);
    // An origin without a state has never been reserved on and so counts as available.
    const bool cooling = it != core_->states.end() && now < it->second.effective_cooldown_until_ms();
    if (!cooling) available = index;
  }
  lock.unlock();

  if (!available) {
    runtime::log::debug(kTarget, "All endpoints in group are cooling down; selecting next endpoint anyway",
                        {field("endpoint_group_id", group_id), field("endpoint_count", n)});
  }
  // start is already reduced to below the endpoint count, so it is a valid index even when
  // everything is cooling down. The caller gets its own copy of the URL list.
  return NextEndpointSelection{group.base_urls, available.value_or(static_cast<std::size_t>(start)), generation};
}

}  // namespace patcher::patch::endpoint_groups
