#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "patcher-download/engine/limiter.hpp"

namespace {
using patcher_download::Limiter;

TEST(Limiter, PermitsComeBackAndAFiredTokenEndsTheWait) {
  auto limiter = Limiter::create(1);
  runtime::CancellationToken token;
  {
    Limiter::Permit permit = *limiter->acquire(token);
    EXPECT_EQ(limiter->available(), 0u);
    std::thread waiter([&] { EXPECT_FALSE(limiter->acquire(token).has_value()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
    waiter.join();
    // Fired before the call: no permit, and no wait.
    EXPECT_FALSE(limiter->acquire(token).has_value());
  }
  EXPECT_EQ(limiter->available(), 1u);
}

}  // namespace

namespace {
// Waiters blocked on an empty limiter each get a permit as the holders give
// theirs back, whichever way the releases and the waits interleave.
TEST(Limiter, EveryWaiterGetsAPermitGivenBack) {
  constexpr int kPermits = 2, kWaiters = 8, kRounds = 200;
  auto limiter = Limiter::create(kPermits);
  runtime::CancellationToken token;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; ++w)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto permit = limiter->acquire(token);
        ASSERT_TRUE(permit.has_value());
        granted.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kWaiters * kRounds);
  EXPECT_EQ(limiter->available(), static_cast<std::uint64_t>(kPermits));
}
}  // namespace

namespace {
// With a wake-up threshold, waiters sleep until that many permits (or one
// per waiter) are free; each one that takes a permit and leaves that much
// free wakes the next. Every waiter, asleep before the permits come back,
// must get one of them, however few of the give-backs reach the threshold.
TEST(Limiter, AWakeUpThresholdStillReachesEveryWaiter) {
  struct Case {
    std::uint64_t permits, wake_at;
    int waiters;
  };
  for (const Case c : {Case{4, 2, 3}, Case{8, 4, 6}, Case{8, 6, 2}, Case{4, 9, 4}, Case{3, 1, 3}}) {
    auto limiter = Limiter::create(c.permits, c.wake_at);
    runtime::CancellationToken token;
    std::vector<Limiter::Permit> held;
    for (std::uint64_t i = 0; i < c.permits; ++i) held.push_back(*limiter->acquire(token));
    std::atomic<int> granted{0};
    std::vector<std::thread> waiters;
    std::vector<std::optional<Limiter::Permit>> got(static_cast<std::size_t>(c.waiters));
    for (int w = 0; w < c.waiters; ++w)
      waiters.emplace_back([&, w] {
        got[static_cast<std::size_t>(w)] = limiter->acquire(token);
        granted.fetch_add(1);
      });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (limiter->waiters() < static_cast<std::uint64_t>(c.waiters) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.resize(c.permits - static_cast<std::uint64_t>(c.waiters));  // gives back one permit per waiter
    while (granted.load() < c.waiters && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (granted.load() < c.waiters) token.cancel();  // a waiter left asleep: end the wait to report it
    for (auto& t : waiters) t.join();
    for (const auto& permit : got) EXPECT_TRUE(permit.has_value()) << c.permits << "/" << c.wake_at;
    EXPECT_EQ(limiter->available(), 0u);
  }
}
}  // namespace
