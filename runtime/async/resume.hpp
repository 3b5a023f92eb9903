#pragma once
// resume_on_own_executor: wraps a completion handler into a closure that any
// thread may call once to resume the handler on the handler's own executor.
//
// The closure counts as outstanding work of that executor until the closure
// itself is destroyed, not only until the handler is queued. A run() loop
// that serves only this waiter (block_on) therefore returns only after the
// resuming thread has left the executor's code: posting wakes the loop, and
// the loop could otherwise end and destroy its io_context while the poster
// is still signalling it.

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace runtime::async {

template <class Handler>
auto resume_on_own_executor(Handler handler) {
  auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), work = std::move(work)]() mutable { boost::asio::post(work, std::move(h)); };
}

}  // namespace runtime::async
