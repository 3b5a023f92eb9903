/*
 * Runs a PayPal checkout attempt: a loopback listener that waits for the browser's return and
 * reports how it ended. prepare_checkout opens the listener, claims the shared slot and starts an
 * Attempt on its own strand. There a timer, an abort signal and the accept loop race, and each
 * leads to finish, which lets the first one through. The slot holds at most one pending attempt,
 * and its mutex guards it between callers and the strand. An event is emitted only by the attempt
 * that still owns the slot, so an aborted one ends silently.
 */
#include "launcher/paypal/checkout.hpp"

#include <uuid/uuid.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "launcher/net/form.hpp"

namespace launcher::paypal {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kMaxRequest = 16384;
constexpr std::size_t kReadPiece = 1024;

std::string new_attempt_id() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Any repair changes the bytes, so equality means there was nothing to repair.
bool valid_utf8(const std::string& bytes) { return net::valid_utf8(bytes) == bytes; }

// One attempt's listener, timer and abort signal; whichever ends first
// decides, on the attempt's strand.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(asio::strand<asio::io_context::executor_type> strand, tcp::acceptor acceptor, std::string attempt_id,
          std::string address, std::weak_ptr<CheckoutSlot> slot, EmitCheckout emit, CheckoutLimits limits)
      : strand_(std::move(strand)),
        acceptor_(std::move(acceptor)),
        timer_(strand_),
        attempt_id_(std::move(attempt_id)),
        address_(std::move(address)),
        slot_(std::move(slot)),
        emit_(std::move(emit)),
        limits_(limits) {}

  // Needs the Attempt to be owned by a shared_ptr already. The timer handler and both coroutines
  // hold `self`, which keeps the object alive until the last of them has ended.
  void start(runtime::async::OneShot<std::monostate>::Receiver abort) {
    auto self = shared_from_this();
    timer_.expires_after(limits_.timeout);
    timer_.async_wait([self](boost::system::error_code ec) {
      // Cancelling the timer in finish also calls this handler, with an error code, and that must
      // not count as a time-out.
      if (!ec) self->finish(error_event(self->attempt_id_, "server_error", "PayPal checkout timed out."));
    });
    asio::co_spawn(
        strand_,
        [self, abort = std::move(abort)]() mutable -> asio::awaitable<void> {
          (void)co_await abort.receive();
          // Whatever receive() yields ends the attempt without an event.
          self->finish(std::nullopt);
        },
        asio::detached);
    asio::co_spawn(
        strand_,
        [self]() -> asio::awaitable<void> {
          auto event = co_await self->serve();
          if (event) self->finish(std::move(event));
        },
        asio::detached);
  }

 private:
  // Serves connections one after another until one yields an event; none
  // once the attempt has ended.
  asio::awaitable<std::optional<CheckoutEvent>> serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket connection = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Checked before `ec`, because finish closes the acceptor and the resulting accept error
      // would otherwise be taken for a server error.
      if (finished_) co_return std::nullopt;
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted) {
          // These errors concern a single connection or moment, not the listener, so accepting
          // goes on.
          continue;
        }
        co_return error_event(attempt_id_, "server_error", ec.message());
      }
      // Connections are served one at a time and later ones wait in the backlog. The time limit
      // per connection keeps a silent one from blocking the real callback for the whole attempt.
      auto outcome = co_await serve_connection(std::move(connection));
      if (finished_) co_return std::nullopt;
      if (outcome && outcome->event) co_return std::move(outcome->event);
    }
  }

  // Reads the request head under the connection's limit, answers it; none
  // when it was closed without an answer.
  asio::awaitable<std::optional<CallbackOutcome>> serve_connection(tcp::socket connection) {
    // Shared with the limit timer's handler, which may still run after this coroutine has let go
    // of the socket.
    auto socket = std::make_shared<tcp::socket>(std::move(connection));
    asio::steady_timer limit(strand_);
    limit.expires_after(limits_.connection);
    limit.async_wait([socket](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        // Closing makes the pending read fail, which ends the loop below without an outcome.
        socket->close(ignored);
      }
    });
    current_ = socket;
    std::optional<CallbackOutcome> outcome;
    std::string request;
    char buffer[kReadPiece];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      request.append(buffer, n);
      // Tested before the search for the end of the head, so a request of 16384 bytes passes,
      // while one that grows beyond that is dropped even if its head is complete.
      if (request.size() > kMaxRequest) break;
      // Searches all the text so far, since the blank line can be split across two reads.
      if (request.size() >= 4 && request.find("\r\n\r\n") != std::string::npos) {
        if (!valid_utf8(request)) break;
        outcome = handle_callback_request(request, address_, attempt_id_);
        const std::string response = write_response(*outcome);
        boost::system::error_code ignored;
        // A write error is ignored: the outcome stands, and its event counts even if the browser
        // never gets the page.
        co_await asio::async_write(*socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ignored));
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
    }
    limit.cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
    current_.reset();
    co_return outcome;
  }

  // On the strand. The first end wins; the slot is emptied only when it
  // still holds this attempt, and only then is the event emitted.
  void finish(std::optional<CheckoutEvent> event) {
    // The strand runs one handler at a time, so this flag needs no lock.
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    timer_.cancel();
    // Ends a read or write in progress, so that serve can resume and see finished_.
    if (auto socket = current_.lock()) socket->close(ignored);
    auto slot = slot_.lock();
    // The attempt holds the slot weakly; once its owner has dropped it, nothing is emitted.
    if (!slot) return;
    bool ours = false;
    std::optional<PendingCheckout> ended;
    {
      std::lock_guard lock(slot->mutex);
      // abort_checkout may have emptied the slot already, and a newer attempt may have taken it.
      // Comparing IDs keeps this one from removing its successor.
      if (slot->pending && slot->pending->attempt_id == attempt_id_) {
        ended = std::move(slot->pending);
        // A moved-from optional still counts as holding a value. Without the reset, the next
        // prepare_checkout would report a checkout in progress.
        slot->pending.reset();
        ours = true;
      }
    }
    ended.reset();  // its abort signal, outside the lock
    // Called with the mutex released, so a callback that starts or aborts a checkout does not wait
    // on a lock held by its own thread.
    if (ours && event && emit_) emit_(*event);
  }

  // Declared before timer_, which is constructed from it.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::string attempt_id_;
  std::string address_;
  std::weak_ptr<CheckoutSlot> slot_;
  EmitCheckout emit_;
  CheckoutLimits limits_;
  // Lets finish close the open connection without keeping its socket alive.
  std::weak_ptr<tcp::socket> current_;
  bool finished_ = false;
};

}  // namespace

nlohmann::ordered_json callback_urls(std::string_view listener_address, std::string_view attempt_id) {
  const std::string query = "?" + net::form_body({{"state", std::string(attempt_id)}});
  const std::string base = "http://" + std::string(listener_address);
  return {{"attemptId", attempt_id},
          {"returnUrl", base + std::string(kReturnPath) + query},
          {"cancelUrl", base + std::string(kCancelPath) + query}};
}

std::expected<nlohmann::ordered_json, std::string> prepare_checkout(asio::io_context& io,
                                                                    const std::shared_ptr<CheckoutSlot>& slot,
                                                                    EmitCheckout emit, CheckoutLimits limits) {
  auto strand = asio::make_strand(io);
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system pick a free port, which is read back below for the callback address.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  // From here the system queues connections, so a browser that arrives before the accept loop runs
  // is not turned away.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::string("paypal_callback_bind_failed"));
  const std::string attempt_id = new_attempt_id();
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  if (!endpoint.address().is_v4() || endpoint.address().to_v4() != asio::ip::address_v4::loopback() ||
      attempt_id.empty()) {
    return std::unexpected(std::string("Invalid PayPal callback address or attempt ID."));
  }
  const std::string address = "127.0.0.1:" + std::to_string(endpoint.port());
  auto prepared = callback_urls(address, attempt_id);

  std::lock_guard lock(slot->mutex);
  // Checking and claiming the slot under one lock keeps two simultaneous calls from both
  // succeeding. The refused call's acceptor closes as it goes out of scope.
  if (slot->pending) return std::unexpected(std::string("PayPal checkout already in progress."));
  auto [sender, receiver] = runtime::async::OneShot<std::monostate>::make();
  slot->pending.emplace(PendingCheckout{attempt_id, std::move(sender)});
  auto attempt = std::make_shared<Attempt>(strand, std::move(acceptor), attempt_id, address, slot, std::move(emit),
                                           limits);
  asio::dispatch(strand, [attempt, receiver = std::make_shared<decltype(receiver)>(std::move(receiver))]() mutable {
    attempt->start(std::move(*receiver));
  });
  return prepared;
}

// Without an ID this ends whichever attempt is pending; with one, only that attempt, so a late
// abort leaves a newer checkout alone.
void abort_checkout(CheckoutSlot& slot, const std::optional<std::string>& attempt_id) {
  std::optional<PendingCheckout> ended;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.pending || (attempt_id && *attempt_id != slot.pending->attempt_id)) return;
    ended = std::move(slot.pending);
    slot.pending.reset();
  }
  // Sent after the slot is emptied and unlocked. The attempt's finish then finds the slot no
  // longer its own and emits nothing.
  ended->abort.send(std::monostate{});
}

}  // namespace launcher::paypal
