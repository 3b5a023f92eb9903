/*
 * Checks that the usable processor count is at least 1, no more than a known machine count, and on
 * Linux equal to the size of the affinity mask.
 */
#include "runtime/processors.hpp"

#include <thread>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

TEST(UsableProcessors, NeverMoreThanTheMachineHas) {
  const auto usable = runtime::usable_processors();
  EXPECT_GE(usable, 1u);
  if (const auto machine = std::thread::hardware_concurrency(); machine != 0) EXPECT_LE(usable, machine);
}

#if defined(__linux__)
TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(runtime::usable_processors(), unsigned(CPU_COUNT(&allowed)));
  // CPU 0 may lie outside the mask, so the first allowed one is searched for.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto pinned = runtime::usable_processors();
  // Restored before the check, so that a failure does not leave later tests pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
