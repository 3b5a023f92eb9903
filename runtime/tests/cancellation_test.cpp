/*
 * Checks that cancelling a token reaches the tokens derived from it but not its ancestors, and
 * that a callback counts only while its registration object lives.
 */
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace runtime {
namespace {

TEST(CancellationToken, ParentCancelsChildrenButNotTheReverse) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  auto other = child.child();
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(other.is_cancelled());
}

TEST(CancellationToken, ChildOfCancelledTokenStartsCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, CallbackRunsOnceAndEndsWithItsRegistration) {
  CancellationToken token;
  std::atomic<int> calls = 0;
  {
    auto reg = token.on_cancel([&] { ++calls; });
  }
  auto reg = token.on_cancel([&] { calls += 10; });
  token.cancel();
  token.cancel();
  // The first registration ended before the cancel, so only the second counts: a live first one
  // would give 11, and a second run 20.
  EXPECT_EQ(calls.load(), 10);
  int late = 0;
  // Registering on a cancelled token runs the callback before on_cancel returns.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, ChildOutlivesDroppedParentHandle) {
  CancellationToken child;
  {
    CancellationToken parent;
    child = parent.child();
  }
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

}  // namespace
}  // namespace runtime
