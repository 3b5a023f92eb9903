#pragma once
// DeadlineToken: a child of a caller's token that is also cancelled when a
// steady-clock instant passes, so that "this happened, or time is up" is one
// wait on any operation that takes a CancellationToken (the watch cell's
// changed(), a notify waiter). The timer runs on the given executor and is
// cancelled when the DeadlineToken goes; the token itself stays valid
// (copies share it).

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/cancellation.hpp"

namespace runtime::async {

class DeadlineToken {
 public:
  DeadlineToken(const boost::asio::any_io_executor& executor, const CancellationToken& parent,
                std::chrono::steady_clock::time_point deadline)
      : token_(parent.child()), timer_(executor, deadline) {
    timer_.async_wait([token = token_](const boost::system::error_code& ec) {
      if (!ec) token.cancel();  // an error: cancelled, the wait ended first
    });
  }
  ~DeadlineToken() { timer_.cancel(); }
  DeadlineToken(const DeadlineToken&) = delete;
  DeadlineToken& operator=(const DeadlineToken&) = delete;

  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
  boost::asio::steady_timer timer_;
};

}  // namespace runtime::async
