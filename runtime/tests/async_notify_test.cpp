/*
 * Tests the coroutine notifier: waiters register, suspend and are woken singly, all together or by
 * a token, and the Wake value tells which. A wake-one with no waiter is kept as a single permit,
 * whereas a wake-all leaves nothing behind.
 */
#include "runtime/async/notify.hpp"

#include <gtest/gtest.h>

#include "runtime/tests/async_test_support.hpp"

namespace runtime::async {
namespace {

namespace asio = boost::asio;
using test::pump;
using test::start;

// An awaitable starts suspended, so the registration happens when the loop first runs the task,
// not at the call. Tests therefore pump before they notify.
asio::awaitable<Wake> wait_on(Notify& n, CancellationToken token = {}) {
  auto w = n.register_waiter();
  Wake wake = co_await w.wait(token);
  co_return wake;
}

TEST(Notify, WakeOneIsStoredWhenNobodyWaits) {
  asio::io_context io;
  Notify n;
  n.notify_one();
  n.notify_one();  // at most one permit
  EXPECT_TRUE(n.has_permit());
  std::optional<Wake> first, second;
  start(io, wait_on(n), first);
  start(io, wait_on(n), second);
  pump(io);
  EXPECT_EQ(first, Wake::One);
  // The first task consumed the only permit, so two early wake-ups still serve one waiter.
  EXPECT_FALSE(second);
  EXPECT_FALSE(n.has_permit());
  n.notify_all();  // let the suspended waiter finish
  pump(io);
}

TEST(Notify, WakeOneWakesExactlyOneWaiter) {
  asio::io_context io;
  Notify n;
  std::optional<Wake> a, b;
  start(io, wait_on(n), a);
  start(io, wait_on(n), b);
  pump(io);
  n.notify_one();
  pump(io);
  // Counts finished waiters without fixing which one is woken.
  EXPECT_EQ(static_cast<int>(a.has_value()) + static_cast<int>(b.has_value()), 1);
  EXPECT_FALSE(n.has_permit());
  n.notify_all();
  pump(io);
}

TEST(Notify, WakeAllReachesCurrentWaitersOnlyAndStoresNothing) {
  asio::io_context io;
  Notify n;
  std::optional<Wake> a, b, late;
  start(io, wait_on(n), a);
  start(io, wait_on(n), b);
  pump(io);
  n.notify_all();
  pump(io);
  EXPECT_EQ(a, Wake::All);
  EXPECT_EQ(b, Wake::All);
  start(io, wait_on(n), late);
  pump(io);
  EXPECT_FALSE(late);
  EXPECT_FALSE(n.has_permit());
  n.notify_all();
  pump(io);
}

TEST(Notify, SignalBetweenRegisterAndWaitIsNotLost) {
  asio::io_context io;
  Notify n;
  auto waiter = n.register_waiter();
  n.notify_one();  // e.g. a release while the caller inspected its state
  EXPECT_TRUE(waiter.is_notified());
  std::optional<Wake> got;
  // The waiter is moved in as a parameter, so the coroutine frame owns the registration along with
  // the signal it already holds.
  start(io, [](Notify::Waiter w) -> asio::awaitable<Wake> { Wake wake = co_await w.wait(); co_return wake; }(std::move(waiter)), got);
  pump(io);
  EXPECT_EQ(got, Wake::One);
}

TEST(Notify, DroppedWaiterPassesItsWakeOneOn) {
  asio::io_context io;
  Notify n;
  // Held in an optional so that the test can destroy the registration at a chosen moment.
  auto dropped = std::make_optional(n.register_waiter());  // first in line
  std::optional<Wake> survivor;
  start(io, wait_on(n), survivor);
  pump(io);
  n.notify_one();
  EXPECT_TRUE(dropped->is_notified());
  dropped.reset();  // never waited: the wake-up moves on
  pump(io);
  EXPECT_EQ(survivor, Wake::One);
}

TEST(Notify, TokenEndsTheWait) {
  asio::io_context io;
  Notify n;
  CancellationToken token;
  std::optional<Wake> got;
  start(io, wait_on(n, token), got);
  pump(io);
  token.cancel();
  pump(io);
  EXPECT_EQ(got, Wake::Cancelled);
  // A later wake-one is stored for the next waiter, not swallowed.
  n.notify_one();
  // Were the cancelled waiter still registered, it would take this signal and no permit would
  // appear.
  EXPECT_TRUE(n.has_permit());
}

}  // namespace
}  // namespace runtime::async
