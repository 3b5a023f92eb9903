/*
 * Registers both signals when the object is built and lets a coroutine wait for the first to
 * arrive; Impl, held through a shared pointer, carries the signal set and whether both
 * registrations succeeded.
 */
#include "duskline/main/shutdown_signal.hpp"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace duskline::main {

struct ShutdownSignal::Impl {
  explicit Impl(boost::asio::io_context& c) : signals(c) {}
  boost::asio::signal_set signals;
  bool registered = false;
};

ShutdownSignal::ShutdownSignal(boost::asio::io_context& context) : impl_(std::make_shared<Impl>(context)) {
  boost::system::error_code a, b;
  impl_->signals.add(SIGINT, a);
  impl_->signals.add(SIGTERM, b);
  impl_->registered = !a && !b;
}

ShutdownSignal::~ShutdownSignal() = default;

boost::asio::awaitable<void> ShutdownSignal::wait() {
  auto impl = impl_;
  if (!impl->registered) co_return;
  boost::system::error_code ec;
  // redirect_error puts a failure such as cancellation into ec instead of throwing, so the wait
  // simply ends.
  co_await impl->signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace duskline::main
