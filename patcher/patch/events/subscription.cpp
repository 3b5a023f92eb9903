/*
 * Moves, ends and hands over registrations, with active_ deciding which object still has to remove
 * the handler.
 */
#include "patcher/patch/events/subscription.hpp"

#include <utility>

namespace patcher::events {

Subscription::Subscription(Subscription&& other) noexcept
    : registration_(std::move(other.registration_)), active_(std::exchange(other.active_, false)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old handler goes first: once registration_ is overwritten, nothing here could remove it.
    // The self-move check above keeps this reset from dropping the object's own handler.
    reset();
    registration_ = std::move(other.registration_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void Subscription::reset() {
  if (!std::exchange(active_, false)) return;
  remove(registration_);
  registration_ = {};
}

HandlerRegistration Subscription::release() {
  active_ = false;
  return std::exchange(registration_, {});
}

Subscription subscribe(EventEmitter& emitter, std::function<void(const PatchEvent&)> fn) {
  return Subscription(emitter.insert(make_handler(std::move(fn))));
}

}  // namespace patcher::events
