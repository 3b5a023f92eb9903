/*
 * Tests the coroutine mutex by holding it with try_lock, queuing tasks behind it on an io_context,
 * and then releasing or cancelling. The loop is pumped between steps so that waiters are suspended
 * before the event under test.
 */
#include "runtime/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/tests/async_test_support.hpp"

namespace runtime::async {
namespace {

namespace asio = boost::asio;
using test::pump;
using test::start;
using Guard = AsyncMutex::Guard;

// Records its id while holding the lock; the guard is destroyed as the coroutine ends, which frees
// the lock for the next waiter.
asio::awaitable<int> hold_and_record(AsyncMutex& m, std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  order.push_back(id);
  co_return id;
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndGuardsUnlock) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  Guard moved = std::move(*g);
  EXPECT_TRUE(m.is_locked());
  moved.reset();
  EXPECT_FALSE(m.is_locked());
  // The temporary guard unlocks again at the end of this statement.
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  std::vector<int> order;
  std::optional<int> a, b, c;
  start(io, hold_and_record(m, order, 1), a);
  start(io, hold_and_record(m, order, 2), b);
  start(io, hold_and_record(m, order, 3), c);
  pump(io);
  EXPECT_TRUE(order.empty());
  // One release is enough for all three, as each task's guard passes the lock on when it finishes.
  held->reset();
  pump(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardMayUnlockOnAnotherThread) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  std::vector<int> order;
  std::optional<int> waiter;
  start(io, hold_and_record(m, order, 7), waiter);
  pump(io);
  std::thread([g = std::move(*held)]() mutable { g.reset(); }).join();
  pump(io);
  EXPECT_EQ(waiter, 7);
}

struct CancelCase {
  const char* name;
  bool cancel_before;
  // Releases the lock and fires the token with no pump in between, so the waiter finds both when
  // it resumes and must report the cancellation.
  bool free_and_cancel_together;
};

TEST(AsyncMutex, TokenWinsOverTheLock) {
  const std::vector<CancelCase> cases = {
      {"already fired", true, false},
      {"fired while waiting", false, false},
      {"fired as the lock frees", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex m;
    auto held = m.try_lock();
    CancellationToken token;
    if (c.cancel_before) token.cancel();
    std::optional<bool> got;
    start(io,
          [](AsyncMutex& mx, CancellationToken t) -> asio::awaitable<bool> {
            auto g = co_await mx.lock(t);
            co_return g.has_value();
          }(m, token),
          got);
    pump(io);
    if (c.free_and_cancel_together) held->reset();
    token.cancel();
    pump(io);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    // The third case has already released this guard, so here it has nothing left to unlock.
    held->reset();
    EXPECT_FALSE(m.is_locked()) << "a cancelled waiter must not keep the lock";
  }
}

}  // namespace
}  // namespace runtime::async
