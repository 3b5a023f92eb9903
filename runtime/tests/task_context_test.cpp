#include "runtime/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/run_blocking.hpp"

namespace runtime::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using log::Level;

std::vector<std::string> span_names(const log::Event& e) {
  std::vector<std::string> out;
  for (const auto& s : e.spans) out.push_back(s.name);
  return out;
}

log::Event only(const std::vector<log::Event>& events) {
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? log::Event{} : events.front();
}

struct Shared {
  std::optional<asio::steady_timer> timer;
  std::atomic<bool> suspended = false;
  std::atomic<bool> logged_after_resume = false;
  std::atomic<std::thread::id> opened_on{};
  std::atomic<std::thread::id> resumed_on{};
  BlockingPool pool{2};
};

// Opens a span, suspends on a timer, resumes on the other thread (the one it
// opened the span on is held by the interleaved task), logs, then logs from a
// closure on the blocking pool.
asio::awaitable<void> spanned(Shared& s) {
  log::Span outer(Level::Info, "runtime::tests", "outer", {log::Field{"step", "1"}});
  s.opened_on = std::this_thread::get_id();
  s.timer.emplace(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  s.suspended = true;
  try {
    co_await s.timer->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // cancelled by the interleaved task: that is the wake-up
  }
  s.resumed_on = std::this_thread::get_id();
  log::info("runtime::tests", "after timer");
  s.logged_after_resume = true;

  CancellationToken token;
  auto r = co_await run_blocking(s.pool, token, [](CancellationToken) {
    log::Span inner(Level::Info, "runtime::tests", "inner");
    log::info("runtime::tests", "in closure");
  });
  EXPECT_TRUE(r.has_value());
  log::info("runtime::tests", "after closure");
}

// Waits until it runs on the thread the first task opened its span on while
// that task is suspended, logs there, wakes the first task and holds the
// thread until the first task has logged elsewhere.
asio::awaitable<void> interleaved(Shared& s) {
  log::Span own(Level::Info, "runtime::tests", "own");
  while (!(s.suspended && std::this_thread::get_id() == s.opened_on.load())) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  log::info("runtime::tests", "interleaved");
  s.timer->cancel();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!s.logged_after_resume && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  log::info("runtime::tests", "interleaved again");
}

TEST(TaskContext, SpanFollowsItsTaskAcrossThreadsAndIntoTheBlockingPool) {
  log::CaptureScope capture;
  asio::io_context io;
  Shared s;
  async::co_spawn(io, spanned(s), asio::detached);
  async::co_spawn(io, interleaved(s), asio::detached);
  // Spawned inside a span: the task starts as its child, and its own spans
  // stay its own.
  {
    log::Span parent(Level::Info, "runtime::tests", "parent");
    async::co_spawn(io, []() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      log::info("runtime::tests", "child task");
    }, asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  EXPECT_NE(s.resumed_on.load(), s.opened_on.load());


  const auto after = only(capture.sink().find("after timer"));
  EXPECT_EQ(span_names(after), (std::vector<std::string>{"outer"}));
  EXPECT_EQ(log::SpdlogSink::format_line(after), "runtime::tests: outer{step=1}: after timer");

  for (const char* message : {"interleaved", "interleaved again"}) {
    EXPECT_EQ(span_names(only(capture.sink().find(message))), (std::vector<std::string>{"own"})) << message;
  }

  EXPECT_EQ(span_names(only(capture.sink().find("in closure"))), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(span_names(only(capture.sink().find("after closure"))), (std::vector<std::string>{"outer"}));
  EXPECT_EQ(span_names(only(capture.sink().find("child task"))), (std::vector<std::string>{"parent"}));

  // Nothing of the tasks stayed on this thread.
  log::info("runtime::tests", "main after");
  EXPECT_TRUE(only(capture.sink().find("main after")).spans.empty());
}

// A coroutine's next piece may start on another thread while the piece that
// suspended is still on its way out: it sees the spans that piece opened,
// and the old piece, leaving last, puts nothing back.
TEST(TaskContext, APieceThatStartsBeforeThePreviousOneLeftSeesItsSpans) {
  log::CaptureScope capture;
  log::TaskContext task(log::current());
  std::optional<log::Span> opened;
  std::atomic<int> step = 0;
  auto wait_for = [&](int n) {
    while (step.load() < n) std::this_thread::yield();
  };
  std::thread next([&] {
    wait_for(1);
    log::TaskContext::Scope scope(task);
    log::info("runtime::tests", "resumed");
    opened.reset();
    log::info("runtime::tests", "closed");
    step = 2;
  });
  {
    log::TaskContext::Scope scope(task);
    opened.emplace(Level::Info, "runtime::tests", "opened");
    step = 1;
    wait_for(2);
  }
  next.join();
  {
    log::TaskContext::Scope scope(task);
    log::info("runtime::tests", "later");
  }
  EXPECT_EQ(span_names(only(capture.sink().find("resumed"))), (std::vector<std::string>{"opened"}));
  EXPECT_TRUE(only(capture.sink().find("closed")).spans.empty());
  EXPECT_TRUE(only(capture.sink().find("later")).spans.empty());
}

TEST(TaskContext, SpawningFromATaskStartsATaskOfItsOwn) {
  log::CaptureScope capture;
  asio::io_context io;
  async::co_spawn(io, []() -> asio::awaitable<void> {
    log::Span a(Level::Info, "runtime::tests", "a");
    async::co_spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> {
      log::Span b(Level::Info, "runtime::tests", "b");
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      log::info("runtime::tests", "in b");
    }, asio::detached);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log::info("runtime::tests", "in a");
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }, asio::detached);
  io.run();
  EXPECT_EQ(span_names(only(capture.sink().find("in a"))), (std::vector<std::string>{"a"}));
  EXPECT_EQ(span_names(only(capture.sink().find("in b"))), (std::vector<std::string>{"a", "b"}));
}

// A coroutine that is no task (plain co_spawn on a strand, as the listener
// starts its connections) spawns one from its own executor: the strand is
// not taken for a task wrapper.
TEST(TaskContext, SpawningFromAPlainStrandCoroutine) {
  asio::io_context io;
  bool ran = false;
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    async::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      ran = true;
      co_return;
    }, asio::detached);
  }, asio::detached);
  io.run();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace runtime::async
