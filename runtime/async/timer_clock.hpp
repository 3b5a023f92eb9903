#pragma once
// TimerClock: a Clock whose instants can be waited for. alarm() cancels a
// token once the clock reaches an instant, so "until then, or until
// something else" is one wait on anything that takes a token (a Notify
// waiter, a watch cell's changed()); sleep_until() is the plain wait.
//
// SystemTimerClock reads the process's steady clock and runs steady timers
// on an executor. ManualTimerClock (tests) only moves when advance() is
// called; advancing fires every alarm that has come due, so a sleeper wakes
// exactly when the test moves time past its instant and never on its own.
//
// Both are thread-safe; an Alarm stops its timer when it goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/async/notify.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"

namespace runtime::async {

// The registration of one alarm; dropping it stops the alarm (a fired alarm
// has nothing left to stop). Move-only.
class Alarm {
 public:
  Alarm() = default;
  explicit Alarm(std::function<void()> stop) : stop_(std::move(stop)) {}
  Alarm(Alarm&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  Alarm& operator=(Alarm&& other) noexcept {
    if (this != &other) {
      reset();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { reset(); }

 private:
  void reset() {
    if (auto stop = std::exchange(stop_, nullptr)) stop();
  }
  std::function<void()> stop_;
};

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual const Clock& clock() const = 0;
  std::chrono::nanoseconds now() const { return clock().now(); }
  // Cancels `token` when the clock reaches `instant` (at once when it has).
  [[nodiscard]] virtual Alarm alarm(std::chrono::nanoseconds instant, CancellationToken token) = 0;
};

// Waits until the clock reaches `instant` (true) or `token` fires (false;
// a token that fires at the very instant counts as fired).
boost::asio::awaitable<bool> sleep_until(TimerClock& clock, std::chrono::nanoseconds instant, CancellationToken token);

class SystemTimerClock final : public TimerClock {
 public:
  explicit SystemTimerClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  const Clock& clock() const override { return system_clock(); }
  Alarm alarm(std::chrono::nanoseconds instant, CancellationToken token) override;

 private:
  boost::asio::any_io_executor executor_;
};

class ManualTimerClock final : public TimerClock {
 public:
  explicit ManualTimerClock(std::chrono::nanoseconds start = std::chrono::nanoseconds(0))
      : state_(std::make_shared<State>(start)) {}
  const Clock& clock() const override { return state_->clock; }
  Alarm alarm(std::chrono::nanoseconds instant, CancellationToken token) override;

  // Moves the clock forward, then fires every alarm due (in instant order).
  void advance(std::chrono::nanoseconds by);
  // Alarms set and not yet fired or dropped.
  std::size_t pending_alarms() const;
  // Alarms ever set for a future instant.
  std::uint64_t alarms_set() const;
  // Returns once `count` alarms have ever been set: a test's way to know
  // that a sleeper has gone to sleep (again) before it moves the clock.
  boost::asio::awaitable<void> wait_for_alarms_set(std::uint64_t count);

 private:
  struct State {
    explicit State(std::chrono::nanoseconds start) : clock(start) {}
    ManualClock clock;
    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    std::multimap<std::chrono::nanoseconds, std::pair<std::uint64_t, CancellationToken>> alarms;
    Notify added;
  };
  std::shared_ptr<State> state_;
};

}  // namespace runtime::async
