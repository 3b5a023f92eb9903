#pragma once
// The sign-in's one-shot loopback listener: a socket on 127.0.0.1 with an
// ephemeral port, served by a thread of its own that polls for connections
// until one request is decided or the deadline passes, answers the browser
// with the callback page and hands the result over a one-shot channel. The
// thread owns the socket; dropping the listener stops the thread and waits
// for it (within one poll interval), so no thread is left to signal a waiter
// whose event loop is gone.
//
// A connection that closes or sends nothing within the read limit (a
// browser's speculative pre-connect) is dropped and the listener goes on
// waiting; the first request that arrives decides.

#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include "launcher/auth/callback_request.hpp"
#include "runtime/async/oneshot.hpp"

namespace launcher::auth {

struct ListenerLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds read_limit{std::chrono::seconds(5)};
};

struct CallbackListener {
  std::string redirect_uri;
  unsigned port = 0;
  runtime::async::OneShot<CallbackResult>::Receiver result;
  // Last, so that it is stopped and joined before the receiver goes.
  std::jthread thread;
};

// The error is the system's text when the socket cannot be made, bound or
// read back, or the thread cannot start.
std::expected<CallbackListener, std::string> bind_callback_listener(std::string expected_state, ListenerLimits limits);

}  // namespace launcher::auth
