#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
