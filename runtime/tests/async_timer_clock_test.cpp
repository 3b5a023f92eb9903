// The waitable clocks: a manual sleeper wakes exactly when time is moved to
// its instant, an alarm for a past instant fires at once, a dropped alarm
// never fires, a token ends a sleep early; the system clock's timer really
// fires and stops when its alarm goes.
#include "runtime/async/timer_clock.hpp"

#include <gtest/gtest.h>

#include "runtime/tests/async_test_support.hpp"

namespace runtime::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::pump;
using test::start;

TEST(ManualTimerClock, SleeperWakesOnlyWhenTimeReachesItsInstant) {
  asio::io_context io;
  ManualTimerClock clock(5s);
  std::optional<bool> slept;
  start(io, sleep_until(clock, 25s, {}), slept);
  pump(io);
  EXPECT_EQ(clock.pending_alarms(), 1u);
  clock.advance(19s);  // 24 s
  pump(io);
  EXPECT_FALSE(slept);
  clock.advance(1s);  // exactly 25 s
  pump(io);
  EXPECT_EQ(slept, true);
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(ManualTimerClock, PastInstantsFireAtOnceAndDroppedAlarmsNever) {
  ManualTimerClock clock(10s);
  CancellationToken past;
  auto fired = clock.alarm(10s, past);
  EXPECT_TRUE(past.is_cancelled());
  EXPECT_EQ(clock.pending_alarms(), 0u);

  CancellationToken dropped;
  { auto alarm = clock.alarm(20s, dropped); }
  EXPECT_EQ(clock.pending_alarms(), 0u);
  clock.advance(30s);
  EXPECT_FALSE(dropped.is_cancelled());
}

TEST(ManualTimerClock, TokenEndsASleepAndWaitingForAnAlarmSeesTheSleeper) {
  asio::io_context io;
  ManualTimerClock clock;
  CancellationToken token;
  std::optional<bool> slept;
  std::optional<bool> saw_sleeper;
  start(io,
        [](ManualTimerClock& c) -> asio::awaitable<bool> {
          co_await c.wait_for_alarms_set(1);
          co_return true;
        }(clock),
        saw_sleeper);
  pump(io);
  EXPECT_FALSE(saw_sleeper);
  start(io, sleep_until(clock, 1h, token), slept);
  pump(io);
  EXPECT_EQ(saw_sleeper, true);
  token.cancel();
  pump(io);
  EXPECT_EQ(slept, false);
  EXPECT_EQ(clock.pending_alarms(), 0u) << "the sleep's alarm goes with it";
  EXPECT_EQ(clock.alarms_set(), 1u);
}

TEST(SystemTimerClock, SleepsOnTheSteadyClockAndStopsOnItsToken) {
  asio::io_context io;
  SystemTimerClock clock(io.get_executor());
  std::optional<bool> short_sleep;
  std::optional<bool> long_sleep;
  CancellationToken token;
  start(io, sleep_until(clock, clock.now() + 1ms, {}), short_sleep);
  start(io, sleep_until(clock, clock.now() + 1h, token), long_sleep);
  while (!short_sleep) io.run_one_for(1s);
  EXPECT_EQ(short_sleep, true);
  token.cancel();
  while (!long_sleep) io.run_one_for(1s);
  EXPECT_EQ(long_sleep, false);
}

}  // namespace
}  // namespace runtime::async
