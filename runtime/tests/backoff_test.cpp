#include "runtime/backoff.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BackoffTest, DoublesFromTheBaseAndStopsAtTheCap) {
  struct Case {
    double base, cap;
    std::uint32_t n;
    double bound;
  };
  const Case cases[] = {
      {200, 2000, 0, 200},      {200, 2000, 1, 400},  {200, 2000, 3, 1600},
      {200, 2000, 4, 2000},     {1, 30, 5, 30},       {1, 30, 4, 16},
      {200, 2000, 40, 2000},    // 1u << 40 would overflow; the bound stays at the cap
      {200, 2000, 4000000000u, 2000},
      {0.5, 0.25, 0, 0.25},     // a base above the cap is capped from the first retry
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::capped_backoff(c.base, c.cap, c.n), c.bound) << c.base << " " << c.n;
}

}  // namespace
