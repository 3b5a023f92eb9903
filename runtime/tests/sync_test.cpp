#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/sync/channel.hpp"
#include "runtime/sync/notifier.hpp"
#include "runtime/sync/sharded_map.hpp"

namespace {
using namespace std::chrono_literals;
using runtime::sync::Channel;
using runtime::sync::Notifier;
using runtime::sync::SendStatus;
using runtime::sync::WaitResult;

TEST(Notifier, AWakeUpBeforeTheWaitIsStoredOnce) {
  Notifier notifier;
  runtime::CancellationToken token;
  notifier.notify();
  notifier.notify();
  EXPECT_EQ(notifier.wait(token), WaitResult::Notified);
  EXPECT_EQ(notifier.wait(token, std::chrono::steady_clock::now() + 20ms), WaitResult::TimedOut);
}

TEST(Notifier, WakesEveryWaiterAndEndsOnTheToken) {
  Notifier notifier;
  runtime::CancellationToken token;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (notifier.wait(token) == WaitResult::Notified) ++woken;
    });
  // Every waiter must be inside wait() before the change: a thread that
  // arrives late takes the stored wake-up, and the ones after it would then
  // wait for a change that never comes.
  while (notifier.waiting() < 4) std::this_thread::yield();
  notifier.notify();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  // The change is still stored for a thread that checked before it and
  // waits only now.
  EXPECT_EQ(notifier.wait(token), WaitResult::Notified);

  std::thread cancelled([&] { EXPECT_EQ(notifier.wait(token), WaitResult::Cancelled); });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  cancelled.join();
  // A token that fired before the wait began ends it at once.
  EXPECT_EQ(notifier.wait(token), WaitResult::Cancelled);
}

TEST(Notifier, AThreadThatWaitsAfterAnotherWasWokenStillHearsTheChange) {
  Notifier notifier;
  runtime::CancellationToken token;
  std::thread first([&] { EXPECT_EQ(notifier.wait(token), WaitResult::Notified); });
  while (notifier.waiting() == 0) std::this_thread::yield();
  // The second thread has looked at the shared state; the change comes
  // before it waits, and the first waiter is woken by it first.
  notifier.notify();
  first.join();
  EXPECT_EQ(notifier.wait(token, std::chrono::steady_clock::now() + 2s), WaitResult::Notified);
}

TEST(SleepUnlessCancelled, ZeroReturnsAtOnceAndTheTokenEndsTheSleep) {
  runtime::CancellationToken token;
  token.cancel();
  EXPECT_TRUE(runtime::sync::sleep_unless_cancelled(token, 0ns));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime::sync::sleep_unless_cancelled(token, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderGoesAfterDraining) {
  auto [sender, receiver] = Channel<int>::create(4);
  auto second = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(second.send(2));
  sender.reset();
  second.reset();
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, AFullChannelBlocksUntilRoomAndAGoneReceiverFailsTheSend) {
  auto [sender, receiver] = Channel<int>::create(1);
  EXPECT_TRUE(sender.send(1));
  int value = 2;
  EXPECT_EQ(sender.send_until(value, std::chrono::steady_clock::now() + 20ms), SendStatus::TimedOut);
  EXPECT_EQ(value, 2);  // still the caller's
  std::thread blocked([&] { EXPECT_FALSE(sender.send(3)); });
  std::this_thread::sleep_for(30ms);
  receiver.reset();
  blocked.join();
}

TEST(ShardedMap, RemoveIfChecksAndRemovesInOneStep) {
  runtime::sync::ShardedMap<std::int64_t, int> map;
  EXPECT_TRUE(map.insert(-1, 10));
  EXPECT_FALSE(map.insert(-1, 11));
  EXPECT_EQ(map.get_or_insert(-1, 12), 10);
  EXPECT_FALSE(map.remove_if(-1, [](int v) { return v == 11; }));
  EXPECT_TRUE(map.remove_if(-1, [](int v) { return v == 10; }));
  EXPECT_FALSE(map.contains(-1));
  for (int i = 0; i < 100; ++i) map.insert(std::int64_t{i} << 40, i);
  EXPECT_EQ(map.size(), 100u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
