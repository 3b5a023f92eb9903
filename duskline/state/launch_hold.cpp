/*
 * Keeps a per-product count of launches in preparation inside the shared AppState: taking a hold
 * adds one, and destroying or overwriting it subtracts one, erases the entry at zero and wakes a
 * waiter.
 */
#include "duskline/state/launch_hold.hpp"

#include "duskline/state/app_state.hpp"

namespace duskline::state {

LaunchHold LaunchHold::take(std::shared_ptr<AppState> state, runtime::Uuid product_id) {
  state->background.launch_holds.with([&](auto& holds) { ++holds[product_id]; });
  return LaunchHold(std::move(state), product_id);
}

LaunchHold& LaunchHold::operator=(LaunchHold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    product_id_ = other.product_id_;
  }
  return *this;
}

LaunchHold::~LaunchHold() { release(); }

void LaunchHold::release() noexcept {
  if (!state_) return;
  // Emptying state_ first makes a second release() return at once.
  auto state = std::move(state_);
  state->background.launch_holds.with([&](auto& holds) {
    // A missing entry is left alone: the count never goes below zero.
    if (auto it = holds.find(product_id_); it != holds.end() && --it->second == 0) holds.erase(it);
  });
  state->background.wake.notify_one();
}

}  // namespace duskline::state
