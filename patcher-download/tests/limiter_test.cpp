#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
