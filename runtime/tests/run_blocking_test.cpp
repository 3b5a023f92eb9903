/*
 * Checks how pool tasks and run_blocking end: with a value, an abort, an exception or a
 * cancellation. run_blocking gives its closure a job token derived from the caller's token, lets a
 * running closure finish even after a cancellation, and reports Cancelled or JoinFailed in its
 * result. Atomic flags and polling loops put the racing steps in the order a test needs.
 */
#include "runtime/run_blocking.hpp"
#include "testing/support/run_awaitable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing_support::run_on;

TEST(BlockingPool, AbortStopsOnlyTasksThatHaveNotStarted) {
  BlockingPool pool(1);
  std::atomic<bool> release = false;
  std::atomic<bool> started = false;
  auto busy = pool.spawn([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::atomic<bool> ran = false;
  // The only worker is held by busy, so this task stays queued until release is set and the abort
  // finds it there.
  auto queued = pool.spawn([&] { ran = true; });
  queued.abort();
  busy.abort();  // already running: no effect
  release = true;
  EXPECT_EQ(busy.wait().value(), 1);
  auto outcome = queued.wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, JoinFailureKind::Aborted);
  EXPECT_FALSE(ran);
}

TEST(BlockingPool, ThrowingTaskIsAPanic) {
  BlockingPool pool(2);
  // The exception does not escape from wait; it comes back as a failure whose description holds
  // the exception's text.
  auto h = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto outcome = h.wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, JoinFailureKind::Panicked);
  EXPECT_NE(outcome.error().description.find("boom"), std::string::npos);
}

TEST(RunBlocking, AlreadyCancelledTokenStartsNothing) {
  BlockingPool pool(2);
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  std::atomic<bool> ran = false;
  auto r = run_on(io, run_blocking(pool, token, [&](CancellationToken) { ran = true; return 1; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BlockingErrorKind::Cancelled);
  EXPECT_FALSE(r.error().join_failure.has_value());
  EXPECT_FALSE(ran);
  // The pool starts threads on demand, so a count of 0 shows that no task reached it.
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(RunBlocking, CancellationDrainsTheRunningClosureFirst) {
  BlockingPool pool(2);
  asio::io_context io;
  CancellationToken token;
  std::atomic<bool> closure_started = false;
  std::atomic<bool> closure_returned = false;
  std::atomic<bool> saw_job_token = false;
  // Cancels once the closure runs (a slow machine may start it late; a
  // closure cancelled while still queued is another case, below).
  auto body = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // At most 2000 waits of 5 ms, about 10 s. Waiting on the timer gives the io_context back, so
    // the waiter can start its closure meanwhile.
    for (int i = 0; i < 2000 && !closure_started; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    token.cancel();
    co_return true;
  };
  auto waiter = [&]() -> asio::awaitable<BlockingResult<int>> {
    co_return co_await run_blocking(pool, token, [&](CancellationToken job) {
      closure_started = true;
      while (!job.is_cancelled()) std::this_thread::sleep_for(1ms);
      saw_job_token = true;
      // A call that returned on the cancellation alone would be back within this pause and find
      // closure_returned still false.
      std::this_thread::sleep_for(50ms);  // the step in progress finishes
      closure_returned = true;
      return 7;
    });
  };
  // body and waiter must be named locals: a coroutine made from a capturing lambda reads its
  // captures through the lambda object, which has to outlive it.
  asio::co_spawn(io, body(), asio::detached);
  auto r = run_on(io, waiter());
  EXPECT_TRUE(saw_job_token);
  EXPECT_TRUE(closure_returned) << "returned before the closure had drained";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BlockingErrorKind::Cancelled);
}

TEST(RunBlocking, CancelledWhileQueuedReportsTheAbortAsDrainFailure) {
  BlockingPool pool(1);
  std::atomic<bool> release = false, blocking = false;
  auto blocker = pool.spawn([&] {
    blocking = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  CancellationToken token;
  // The token fires once the call has queued its job behind the blocker:
  // fired before, the call would rightly start nothing.
  std::atomic<bool> calling = false;
  // This needs its own thread, as the test's is blocked in run_blocking_sync. The blocking flag
  // matters because, until it is set, the queued task counted may be the blocker itself.
  std::thread canceller([&] {
    while (!calling || !blocking || pool.queued_count() == 0) std::this_thread::sleep_for(1ms);
    token.cancel();
    // Keeps the sole worker held after the cancellation, so that the abort can reach the job
    // before the worker could take it.
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  std::atomic<bool> ran = false;
  calling = true;
  auto r = run_blocking_sync(pool, token, [&](CancellationToken) { ran = true; return 1; });
  canceller.join();
  blocker.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BlockingErrorKind::Cancelled);
  // The job had been queued, so the error also carries its abort, unlike that of a token cancelled
  // before the call.
  ASSERT_TRUE(r.error().join_failure.has_value());
  EXPECT_EQ(r.error().join_failure->kind, JoinFailureKind::Aborted);
  EXPECT_FALSE(ran);
}

TEST(RunBlocking, CancellationVisibleAtCompletionWinsOverTheResult) {
  BlockingPool pool(2);
  CancellationToken token;
  auto r = run_blocking_sync(pool, token, [&](CancellationToken) {
    token.cancel();  // cancelled at the instant the work completes
    // The closure ends normally, yet its 5 is dropped because the token is already cancelled by
    // then.
    return 5;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BlockingErrorKind::Cancelled);
}

TEST(RunBlocking, JobTokenCancellationNeverReachesTheCaller) {
  BlockingPool pool(2);
  CancellationToken token;
  auto r = run_blocking_sync(pool, token, [](CancellationToken job) {
    // Cancellation goes down to children and not up, so the caller's token stays live and the 3 is
    // delivered.
    job.cancel();
    return 3;
  });
  EXPECT_FALSE(token.is_cancelled());
  // The wait token is the job token's parent, so it is not cancelled either.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
}

TEST(RunBlocking, PanicIsAJoinFailure) {
  BlockingPool pool(2);
  asio::io_context io;
  auto r = run_on(io, run_blocking(pool, CancellationToken{}, [](CancellationToken) -> int {
                    throw std::logic_error("bad");
                  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BlockingErrorKind::JoinFailed);
  EXPECT_EQ(r.error().join_failure->kind, JoinFailureKind::Panicked);
}

TEST(RunBlocking, ClosureEventsNestUnderTheCallersSpan) {
  BlockingPool pool(2);
  log::CaptureScope capture;
  {
    log::Span span(log::Level::Info, "runtime::tests", "Outer::Run");
    // The closure runs on a pool thread, so the caller's log context has to travel with it for the
    // event to reach this capture and name the span.
    auto r = run_blocking_sync(pool, CancellationToken{}, [](CancellationToken) {
      log::info("runtime::tests", "inside", {log::field("n", 3)});
      return 0;
    });
    ASSERT_TRUE(r.has_value());
  }
  auto events = capture.sink().find("inside");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].in_span("Outer::Run"));
  EXPECT_EQ(events[0].field_value("n"), "3");
}

}  // namespace
}  // namespace runtime
