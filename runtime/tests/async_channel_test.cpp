// The bounded channel, the one-shot reply and the race against a token: the
// closing rules each side relies on, and a cross-thread hand-over.
#include "runtime/async/channel.hpp"
#include "runtime/async/oneshot.hpp"
#include "runtime/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/async_test_support.hpp"

namespace runtime::async {
namespace {

namespace asio = boost::asio;
using test::pump;
using test::start;

// Holds the receiver by reference, so the caller's rx must outlive the coroutine. T cannot be
// deduced from the nested Receiver type, which is why calls spell it out.
template <class T>
asio::awaitable<std::optional<T>> recv_one(typename Channel<T>::Receiver& rx) {
  co_return co_await rx.recv();
}

TEST(AsyncChannel, CapacityOneRefusesASecondValueAtOnce) {
  asio::io_context io;
  auto [tx, rx] = Channel<std::string>::make(1);
  EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
  EXPECT_EQ(tx.try_send("b"), TrySend::Full);
  // The outer optional tells whether the coroutine has finished; the inner one is what recv()
  // gave, empty for a closed channel.
  std::optional<std::optional<std::string>> got;
  start(io, recv_one<std::string>(rx), got);
  pump(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a");
  // Receiving "a" freed the only slot, so a send succeeds again.
  EXPECT_EQ(tx.try_send("c"), TrySend::Sent);
}

TEST(AsyncChannel, ClosedForTheReceiverWhenTheLastSenderGoesAfterTheValues) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(2);
  auto copy = tx;
  EXPECT_EQ(copy.try_send(7), TrySend::Sent);
  std::optional<std::optional<int>> first, second;
  start(io, recv_one<int>(rx), first);
  pump(io);
  EXPECT_EQ(*first, 7);
  // The channel is empty but still open, so this receive has to stay suspended until both tx and
  // copy are reset.
  start(io, recv_one<int>(rx), second);
  pump(io);
  EXPECT_FALSE(second) << "one sender is still alive";
  tx.reset();
  pump(io);
  EXPECT_FALSE(second) << "the copy is still alive";
  copy.reset();
  pump(io);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
}

TEST(AsyncChannel, ClosedForSendersWhenTheReceiverIsGone) {
  auto pair = Channel<std::shared_ptr<int>>::make(1);
  // The pair is taken apart by moves so that the receiver can be destroyed in a scope of its own
  // while tx lives on.
  auto tx = std::move(pair.first);
  auto queued = std::make_shared<int>(1);
  // Sends a copy of the pointer, so the count is 2 while the value sits in the channel and falls
  // back to 1 only when the channel lets go of it.
  EXPECT_EQ(tx.try_send(queued), TrySend::Sent);
  { auto rx = std::move(pair.second); }
  EXPECT_EQ(queued.use_count(), 1) << "values left in the channel are dropped with the receiver";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(2)), TrySend::Closed);
}

TEST(AsyncChannel, ValuesFromAnotherThreadArriveInOrder) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(1);
  std::vector<int> received;
  // The lambda captures nothing and takes its references as parameters, which are kept in the
  // coroutine frame. Captures would live in the temporary closure, which is gone before the
  // coroutine finishes. The loop in it ends when recv() gives no value, that is, once the channel
  // is closed and empty.
  asio::co_spawn(
      io,
      [](Channel<int>::Receiver& r, std::vector<int>& out) -> asio::awaitable<void> {
        while (auto v = co_await r.recv()) out.push_back(*v);
      }(rx, received),
      asio::detached);
  // The sender moves into the thread's closure and is destroyed with it when the thread ends. A
  // sender left behind in the test would keep the channel open and the receive loop waiting.
  std::thread producer([tx = std::move(tx)]() mutable {
    // The counter advances only on Sent, so a number refused by the full channel is tried again
    // and none is skipped.
    for (int i = 0; i < 200;) {
      if (tx.try_send(i) == TrySend::Sent) ++i;
      else std::this_thread::yield();
    }
  });
  io.run();  // ends when the producer's sender is gone and everything was received
  producer.join();
  ASSERT_EQ(received.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(received[i], i);
}

// As with recv_one, rx is held by reference and must outlive the coroutine.
template <class T>
asio::awaitable<std::optional<T>> receive(typename OneShot<T>::Receiver& rx) {
  co_return co_await rx.receive();
}

TEST(AsyncOneShot, DeliversTheValue) {
  asio::io_context io;
  auto [tx, rx] = OneShot<std::string>::make();
  std::optional<std::optional<std::string>> got;
  start(io, receive<std::string>(rx), got);
  pump(io);
  // Nothing has been sent yet, so the receive must still be suspended.
  EXPECT_FALSE(got);
  EXPECT_TRUE(tx.send("reply"));
  pump(io);
  EXPECT_EQ(*got, "reply");
}

TEST(AsyncOneShot, ReceiverLearnsThatTheSenderWasDroppedWithoutAValue) {
  asio::io_context io;
  auto pair = OneShot<int>::make();
  auto rx = std::move(pair.second);
  std::optional<std::optional<int>> got;
  start(io, receive<int>(rx), got);
  // Gets the receive suspended first, so the drop below has to wake it rather than be found on
  // arrival.
  pump(io);
  { auto tx = std::move(pair.first); }
  pump(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(AsyncOneShot, SenderLearnsThatTheReceiverIsGone) {
  auto pair = OneShot<std::shared_ptr<int>>::make();
  auto tx = std::move(pair.first);
  EXPECT_TRUE(tx.receiver_alive());
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.receiver_alive());
  auto value = std::make_shared<int>(3);
  // Passes a copy of the pointer; the count of 1 afterwards shows that the refused copy was
  // destroyed.
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1) << "the refused value is dropped";
}

TEST(AsyncOneShot, ValueSentFromAnotherThread) {
  asio::io_context io;
  auto pair = OneShot<int>::make();
  auto rx = std::move(pair.second);
  std::optional<std::optional<int>> got;
  start(io, receive<int>(rx), got);
  std::thread sender([tx = std::move(pair.first)]() mutable { tx.send(42); });
  // The send may land before or after the receive suspends; the final check holds only if run()
  // keeps going until the value is delivered.
  io.run();
  sender.join();
  EXPECT_EQ(*got, 42);
}

// Work that finishes when its token fires (or when told to), counting how
// often it saw the token.
asio::awaitable<int> token_bound_work(CancellationToken token, std::shared_ptr<std::atomic<int>> seen, bool finish_at_once) {
  // The sleep's result is ignored, since the token test on the next line tells whether it was cut
  // short.
  if (!finish_at_once) co_await sleep_for(std::chrono::hours(1), token);
  if (token.is_cancelled()) ++*seen;
  co_return 5;
}

TEST(AsyncRace, TheWorkValueWhenNothingFires) {
  asio::io_context io;
  CancellationToken token;
  auto seen = std::make_shared<std::atomic<int>>(0);
  std::optional<std::expected<int, Cancelled>> out;
  start(io, race_cancellation(token, [seen](CancellationToken child) { return token_bound_work(child, seen, true); }), out);
  io.run();
  // Two layers are tested: the optional says the race has finished, the expected says it holds a
  // value rather than Cancelled.
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, 5);
  EXPECT_FALSE(token.is_cancelled()) << "the race cancels only its child";
}

TEST(AsyncRace, CancelledTokenNeverStartsTheWork) {
  asio::io_context io;
  CancellationToken token;
  // Fired before the race begins, so the work factory must not even be called and `started` stays
  // false.
  token.cancel();
  bool started = false;
  std::optional<std::expected<int, Cancelled>> out;
  start(io,
        race_cancellation(token,
                          [&started](CancellationToken) -> asio::awaitable<int> {
                            started = true;
                            co_return 1;
                          }),
        out);
  io.run();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_FALSE(started);
}

TEST(AsyncRace, CancellationDrainsTheWorkThenReportsCancelled) {
  asio::io_context io;
  CancellationToken token;
  auto seen = std::make_shared<std::atomic<int>>(0);
  std::optional<std::expected<int, Cancelled>> out;
  start(io, race_cancellation(token, [seen](CancellationToken child) { return token_bound_work(child, seen, false); }), out);
  // Brings the work into its hour-long sleep, so the cancellation below meets work already under
  // way.
  pump(io);
  EXPECT_FALSE(out);
  // The copied token shares its state with the original, so the race hears a cancel made on
  // another thread. Joining before run() means the token has fired by the time the loop resumes.
  std::thread canceller([token] { token.cancel(); });
  canceller.join();
  io.run();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_EQ(seen->load(), 1) << "the work saw its child token fire and finished before the race returned";
}

TEST(AsyncSleep, FullDurationOrEarlyCancellation) {
  asio::io_context io;
  CancellationToken quiet, fired;
  std::optional<bool> elapsed, aborted;
  start(io, sleep_for(std::chrono::milliseconds(1), quiet), elapsed);
  start(io, sleep_for(std::chrono::hours(1), fired), aborted);
  pump(io);
  fired.cancel();
  io.run();  // the aborted hour-long timer does not hold the loop
  // True means the full duration passed; false means that the token ended the sleep.
  EXPECT_EQ(elapsed, true);
  EXPECT_EQ(aborted, false);
  CancellationToken before;
  before.cancel();
  std::optional<bool> never;
  start(io, sleep_for(std::chrono::milliseconds(1), before), never);
  // The earlier run() ran out of work and left the context stopped; without restart() the next
  // run() would return at once and `never` would stay empty.
  io.restart();
  io.run();
  EXPECT_EQ(never, false);
}

}  // namespace
}  // namespace runtime::async
