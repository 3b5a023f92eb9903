/*
 * Tests that concurrent callers of one SharedLoad run a single load and share its result. Scripted
 * loads block until the test releases them, so it can cancel loaders and waiters at known points
 * and count which callers really loaded.
 */
#include "runtime/async/shared_load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tests/async_test_support.hpp"

namespace runtime::async {
namespace {

namespace asio = boost::asio;
using test::pump;
using test::start;
using Outcome = std::expected<std::string, Cancelled>;

// A load that waits for `release` (or its token) and then gives `value`;
// `runs` counts the callers that became the loader.
struct Script {
  std::shared_ptr<Completion<bool>> release = std::make_shared<Completion<bool>>();
  int runs = 0;

  // The returned callable captures `this`, so the Script must outlive the loads it hands out;
  // `runs` rises only when the coroutine body starts.
  auto load(std::string value) {
    return [this, value](CancellationToken token) -> asio::awaitable<std::string> {
      ++runs;
      auto done = release;
      // Cancelling completes `release` too, so a cancelled load ends instead of hanging. That
      // completion is shared by all loads of the Script, so tests give a loader to be cancelled a
      // Script of its own.
      auto on_cancel = token.on_cancel([done] { done->set(false); });
      co_await Completion<bool>::wait(done);
      co_return value;
    };
  }
};

TEST(SharedLoad, OneLoaderItsWaitersAndLateCallersShareTheOutcome) {
  asio::io_context io;
  SharedLoad<std::string> shared;
  Script script;
  std::vector<std::optional<Outcome>> got(5);
  // Each caller brings a different value, "v0" to "v4", so the shared "v0" shows that the first
  // caller's load served everyone.
  for (std::size_t i = 0; i < got.size(); ++i)
    start(io, shared.run(CancellationToken(), script.load("v" + std::to_string(i))), got[i]);
  pump(io);
  EXPECT_EQ(script.runs, 1);
  EXPECT_TRUE(shared.is_loading());
  script.release->set(true);
  pump(io);
  for (const auto& g : got) {
    ASSERT_TRUE(g && *g);
    EXPECT_EQ(**g, "v0");
  }
  std::optional<Outcome> late;
  start(io, shared.run(CancellationToken(), script.load("late")), late);
  pump(io);
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, "v0");
  EXPECT_EQ(script.runs, 1);
}

TEST(SharedLoad, ACancelledLoaderLeavesAWaiterToLoad) {
  asio::io_context io;
  SharedLoad<std::string> shared;
  Script first, second;
  CancellationToken loader_token, quitter_token;
  std::optional<Outcome> loader, quitter, waiter;
  start(io, shared.run(loader_token, first.load("first")), loader);
  start(io, shared.run(quitter_token, second.load("quitter")), quitter);
  start(io, shared.run(CancellationToken(), second.load("waiter")), waiter);
  pump(io);
  quitter_token.cancel();  // a waiter that leaves is only gone
  pump(io);
  ASSERT_TRUE(quitter);
  EXPECT_FALSE(*quitter);
  // `second` serves both the quitter and the waiter, so zero runs shows that neither has started
  // loading.
  EXPECT_EQ(second.runs, 0);
  // Ends the first load through its token callback; its caller gets Cancelled and the remaining
  // waiter starts its own load, which blocks on second.release.
  loader_token.cancel();
  pump(io);
  ASSERT_TRUE(loader);
  EXPECT_FALSE(*loader);
  EXPECT_FALSE(waiter);
  EXPECT_EQ(second.runs, 1);  // the waiter took over with its own load
  second.release->set(true);
  pump(io);
  ASSERT_TRUE(waiter && *waiter);
  EXPECT_EQ(**waiter, "waiter");
  EXPECT_EQ(shared.outcome(), std::optional<std::string>("waiter"));
}

TEST(SharedLoad, WithEveryoneGoneTheNextCallerLoads) {
  asio::io_context io;
  SharedLoad<std::string> shared;
  Script first, second;
  CancellationToken token;
  std::optional<Outcome> gone, next;
  start(io, shared.run(token, first.load("gone")), gone);
  pump(io);
  token.cancel();
  pump(io);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(shared.is_loading());
  EXPECT_FALSE(shared.outcome());
  // Released in advance, so the load finds its wait already over and finishes without a further
  // step.
  second.release->set(true);
  start(io, shared.run(CancellationToken(), second.load("next")), next);
  pump(io);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "next");
}

}  // namespace
}  // namespace runtime::async
