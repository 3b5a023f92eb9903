/*
 * Turns reaching a clock instant into the cancellation of a token, on a real timer or on a clock
 * moved by hand. sleep_until() hands alarm() a child of the caller's token, so the alarm and the
 * caller's cancellation end the wait by the same path. The manual clock's alarms sit in a map
 * ordered by instant, which setting, stopping and firing share under one mutex.
 */
#include "runtime/async/timer_clock.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/async/completion.hpp"

namespace runtime::async {

boost::asio::awaitable<bool> sleep_until(TimerClock& clock, std::chrono::nanoseconds instant, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto woken = token.child();
  auto done = std::make_shared<Completion<bool>>();
  {
    // Registered before the alarm is set, because alarm() cancels the token before it returns when
    // the instant has already come.
    auto on_wake = woken.on_cancel([done] { done->set(true); });
    auto alarm = clock.alarm(instant, woken);
    co_await Completion<bool>::wait(done);
  }
  // The child is cancelled either way; only the caller's token tells the two apart.
  co_return !token.is_cancelled();
}

Alarm SystemTimerClock::alarm(std::chrono::nanoseconds instant, CancellationToken token) {
  if (clock().now() >= instant) {
    token.cancel();
    return Alarm();
  }
  // SystemClock::now() is the steady clock's time since its epoch.
  const std::chrono::steady_clock::time_point deadline(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(instant));
  // Every touch of the timer goes through one strand: the Alarm may go on
  // any thread.
  auto strand = boost::asio::make_strand(executor_);
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, deadline);
  boost::asio::post(strand, [timer, token] {
    timer->async_wait([token](const boost::system::error_code& ec) {
      if (!ec) token.cancel();
    });
  });
  // Queued on the strand behind the post above, so the cancel cannot run before the wait has
  // started.
  return Alarm([timer, strand] { boost::asio::post(strand, [timer] { timer->cancel(); }); });
}

Alarm ManualTimerClock::alarm(std::chrono::nanoseconds instant, CancellationToken token) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->clock.now() < instant) {
      id = ++state_->next_id;
      state_->alarms.emplace(instant, std::pair{id, token});
    }
  }
  if (id == 0) {
    token.cancel();
    return Alarm();
  }
  state_->added.notify_all();
  // Weak, so an Alarm that outlives the clock does nothing.
  std::weak_ptr<State> weak = state_;
  return Alarm([weak, instant, id] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    auto [first, last] = state->alarms.equal_range(instant);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == id) {
        state->alarms.erase(it);
        return;
      }
    }
  });
}

void ManualTimerClock::advance(std::chrono::nanoseconds by) {
  std::vector<CancellationToken> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->clock.advance(by);
    const auto now = state_->clock.now();
    // Takes in alarms at exactly now: of alarms at 5, 10 and 15, moving to 10 fires the first two.
    auto end = state_->alarms.upper_bound(now);
    for (auto it = state_->alarms.begin(); it != end; ++it) due.push_back(it->second.second);
    state_->alarms.erase(state_->alarms.begin(), end);
  }
  // Outside the lock, since dropping an Alarm takes the same mutex.
  for (auto& token : due) token.cancel();
}

std::size_t ManualTimerClock::pending_alarms() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.size();
}

std::uint64_t ManualTimerClock::alarms_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->next_id;
}

boost::asio::awaitable<void> ManualTimerClock::wait_for_alarms_set(std::uint64_t count) {
  for (;;) {
    // Registered before the count is read, so an alarm set between the read and the wait is not
    // missed.
    auto waiter = state_->added.register_waiter();
    if (alarms_set() >= count) co_return;
    co_await waiter.wait();
  }
}

}  // namespace runtime::async
