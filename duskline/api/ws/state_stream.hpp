#pragma once
// The streaming loop of a product-state socket, apart from the socket: the
// first frame, then one frame whenever the product's state channel has moved
// on, and the game-process check on a fixed period. A frame is built from
// the latest state when the loop gets to it, so a busy or slow socket skips
// intermediate states and is never more than one frame behind.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/patch_state/manager.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::api::ws {

inline constexpr std::chrono::seconds kSyncPeriod{5};

// When the next check is due. The first is due at once; one taken late
// makes the next due a full period after it was taken, so missed ticks
// never come in a burst.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period) : next_(start), period_(period) {}
  bool due(Clock::time_point now) const { return now >= next_; }
  void taken(Clock::time_point now) { next_ = now + period_; }
  Clock::time_point next() const { return next_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

struct StreamHooks {
  // Sends one document; false ends the loop.
  std::function<boost::asio::awaitable<bool>(std::string)> send;
  // The periodic check (its changes arrive as publications).
  std::function<boost::asio::awaitable<void>()> sync;
  std::function<TickSchedule::Clock::time_point()> now = [] { return TickSchedule::Clock::now(); };
  TickSchedule::Clock::duration period = kSyncPeriod;
};

// Runs until a send fails or `ended` fires.
boost::asio::awaitable<void> stream_states(std::shared_ptr<patch_state::StateCell> cell, StreamHooks hooks,
                                           runtime::CancellationToken ended);

}  // namespace duskline::api::ws
