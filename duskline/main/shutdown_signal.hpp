#pragma once
// The console control signal (SIGINT, SIGTERM) as a one-time wait. The
// registration happens when the object is made, so a signal that arrives
// before anyone waits is not lost; if registering fails, the wait completes
// at once.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace duskline::main {

class ShutdownSignal {
 public:
  explicit ShutdownSignal(boost::asio::io_context& context);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Completes once the signal has arrived. The object must outlive the wait.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace duskline::main
