#pragma once
// Subscription: a handler registration that removes its handler when it is
// destroyed or reset, so a component's handler lives exactly as long as the
// component. Move-only; does not keep the emitter alive, and outliving the
// emitter is harmless.

#include <functional>
#include <memory>

#include "patcher/patch/events/event_emitter.hpp"

namespace patcher::events {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(HandlerRegistration registration) : registration_(std::move(registration)), active_(true) {}
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Removes the handler now (a handler may still see one emission that had
  // already begun).
  void reset();
  // Gives up the handle without removing the handler.
  HandlerRegistration release();
  bool active() const { return active_; }

 private:
  HandlerRegistration registration_;
  bool active_ = false;
};

// Registers `fn` and returns the subscription that owns the registration.
Subscription subscribe(EventEmitter& emitter, std::function<void(const PatchEvent&)> fn);

}  // namespace patcher::events
