/*
 * Lets synchronous benchmark code wait for a coroutine by spawning it on the caller's io_context
 * and turning that context on the calling thread until the result arrives. A wrapper coroutine
 * stores the result or sets a flag in the caller's frame, which outlives it because the loop does
 * not leave earlier.
 */
#pragma once
// Drives the database's coroutines from a benchmark thread.

#include <utility>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace bench_db {

namespace asio = boost::asio;

template <class T>
struct Box {
  T value;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<Box<T>> out;
  asio::co_spawn(
      io,
      [](asio::awaitable<T> a, std::optional<Box<T>>& o) -> asio::awaitable<void> {
        T value = co_await std::move(a);
        o.emplace(Box<T>{std::move(value)});
      }(std::move(aw), out),
      asio::detached);
  while (!out) {
    // A context that ran out of work stays stopped and would return at once from every later call,
    // so it is restarted before polling again.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  io.restart();
  return std::move(out->value);
}

inline void run(asio::io_context& io, asio::awaitable<void> aw) {
  bool done = false;
  asio::co_spawn(
      io,
      [](asio::awaitable<void> a, bool& d) -> asio::awaitable<void> {
        co_await std::move(a);
        d = true;
      }(std::move(aw), done),
      asio::detached);
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  io.restart();
}

}  // namespace bench_db
