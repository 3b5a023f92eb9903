#pragma once
// Running one awaitable to its end on `io` from a plain function: benchmarks
// and tests call coroutine interfaces this way.
//
// run_awaitable returns as soon as the awaitable has its result. The loop keeps turning while the
// context runs out of work between steps (for instance while a pool thread
// holds the continuation), and leaves `io` ready for the next call.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace testing_support {

template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, boost::asio::detached);
  while (!out) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  io.restart();
  return std::move(*out);
}

// run_on also runs what the awaitable left behind, until `io` runs out of
// work, and rethrows what the awaitable threw. A work guard keeps the loop
// turning while the awaitable waits for a blocking-pool thread. Results need
// no default value.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) {
        error = e;
        guard.reset();
      });
  io.restart();
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace testing_support
