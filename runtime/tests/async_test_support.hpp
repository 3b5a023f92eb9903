#pragma once
// Drives coroutines on an io_context for the async primitive tests.

#include <utility>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace runtime::async::test {

namespace asio = boost::asio;

// Starts `aw`; `out` receives its value when it finishes.
template <class T>
void start(asio::io_context& io, asio::awaitable<T> aw, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
        T value = co_await std::move(a);
        o.emplace(std::move(value));
      }(std::move(aw), out),
      asio::detached);
}

inline void pump(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(5));
  io.restart();
  io.poll();
}

}  // namespace runtime::async::test
