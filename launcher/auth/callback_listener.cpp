/*
 * Receives the browser's redirect on a loopback socket and passes on the one result it yields.
 * bind_callback_listener opens the socket on the caller's thread, so set-up errors return
 * directly, then moves it into a thread running serve. That loop accepts connections one at a
 * time, reads a request head, lets handle_callback_request decide it and writes the page back. The
 * result leaves through the one-shot sender after the socket is closed, and the stop token is
 * checked in both the accept loop and the read loop.
 */
#include "launcher/auth/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "launcher/auth/auth_settings.hpp"

namespace launcher::auth {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxRequestHead = 4096;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The code comes in as a value, so the string building here cannot disturb the errno being
// reported.
std::string os_error(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

// Sole owner of a descriptor. A moved-from Fd holds -1 and its destructor does nothing, so each
// descriptor is closed once; assignment is deleted, so an open one cannot be overwritten.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What the connection sends up to the end of its request head, at most
// kMaxRequestHead bytes, within `limit`; empty when it sent nothing.
// Gives up early, with what it has, once `stop` is requested.
std::string read_request_head(int fd, std::chrono::milliseconds limit, const std::stop_token& stop) {
  std::string request;
  const auto until = Clock::now() + limit;
  char buffer[1024];
  // The whole text is searched again after each read, so a blank line split across two reads is
  // still found. Bare "\n\n" ends the head as well as "\r\n\r\n".
  while (request.size() < kMaxRequestHead && request.find("\r\n\r\n") == std::string::npos &&
         request.find("\n\n") == std::string::npos) {
    if (stop.stop_requested()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices so that a stop request is noticed soon: with 5000 ms left it polls for 50,
    // with 20 ms left for 20.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollInterval.count())));
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Asks for no more than the room left: with 4000 bytes held, at most 96 are read, which keeps
    // the head within 4096.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kMaxRequestHead - request.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole launcher.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went; the result stands
    sent += static_cast<std::size_t>(n);
  }
}

// A stop request ends it as the deadline would; nobody waits for that result.
CallbackResult serve(const Fd& listener, const std::string& expected_state, ListenerLimits limits,
                     const std::stop_token& stop) {
  const auto start = Clock::now();
  for (;;) {
    // Checked between connections only, so one accepted just before the deadline may still use its
    // own read limit: with the defaults, about 300 s plus 5 s.
    if (stop.stop_requested() || Clock::now() - start > limits.deadline) {
      return std::unexpected(std::string(kErrorTimeout));
    }
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      // The listening socket is non-blocking, so having no caller yet shows up as EAGAIN.
      // ECONNABORTED means that a caller left before being accepted, which does not harm the
      // listener.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      return std::unexpected(std::string(kErrorNetwork));
    }
    const std::string request = read_request_head(connection.get(), limits.read_limit, stop);
    if (request.empty()) continue;
    auto outcome = handle_callback_request(request, kCallbackPath, expected_state);
    if (outcome.page != CallbackPage::None) {
      write_all(connection.get(), callback_response(outcome.page == CallbackPage::Success));
      ::shutdown(connection.get(), SHUT_WR);
    }
    return std::move(outcome.result);
  }
}

}  // namespace

std::expected<CallbackListener, std::string> bind_callback_listener(std::string expected_state, ListenerLimits limits) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(os_error("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one, since the
  // redirect address must name it.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error("bind", errno));
  }
  // From here the kernel queues connections, so a browser that arrives before the thread's first
  // accept is not refused.
  if (::listen(listener.get(), 8) != 0) return std::unexpected(os_error("listen", errno));
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(os_error("getsockname", errno));
  }
  const unsigned port = ntohs(address.sin_port);
  auto [sender, receiver] = runtime::async::OneShot<CallbackResult>::make();
  std::jthread thread;
  try {
    // The closure takes over the socket, the state and the sender. If the thread cannot start,
    // destroying the closure closes the socket.
    thread = std::jthread([listener = std::move(listener), state = std::move(expected_state), limits,
                           sender = std::move(sender)](std::stop_token stop) mutable {
      auto result = serve(listener, state, limits, stop);
      // Closed before the result goes: nothing answers on the port any more.
      { const Fd closing(std::move(listener)); }
      sender.send(std::move(result));
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the callback listener: ") + error.what());
  }
  return CallbackListener{redirect_uri(port), port, std::move(receiver), std::move(thread)};
}

}  // namespace launcher::auth
