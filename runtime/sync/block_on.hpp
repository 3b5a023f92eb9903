#pragma once
// Runs an awaitable to completion on the calling thread, for blocking code
// that has to use an asynchronous interface. The awaitable runs on a private
// io_context as a task of its own; blocking work it starts still goes to its
// own pool.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/async/task.hpp"

namespace runtime::sync {
namespace detail {
// A plain function rather than a capturing lambda: captured lambdas held in
// coroutine frames are miscompiled by some compilers.
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>* out,
                                          std::exception_ptr* failure) {
  try {
    out->emplace(co_await std::move(work));
  } catch (...) {
    *failure = std::current_exception();
  }
}
}  // namespace detail

template <class T>
T block_on(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  ::runtime::async::co_spawn(io, detail::store_result(std::move(work), &out, &failure), boost::asio::detached);
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace runtime::sync
