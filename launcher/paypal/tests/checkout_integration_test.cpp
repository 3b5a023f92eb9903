// The checkout listener with raw sockets on the runtime's threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "launcher/net/url.hpp"
#include "launcher/paypal/checkout.hpp"

namespace launcher::paypal {
namespace {

using namespace std::chrono_literals;

// Opens a blocking connection to the loopback address. The caller owns the descriptor; -1 means
// nobody accepted, which wait_closed takes as the listener being gone.
int connect_to(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` whole and reads until the listener closes ("" when it
// closed without an answer).
std::string send_request(unsigned port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // The listener may close before it has read everything, as with the oversized head. Without
    // MSG_NOSIGNAL such a send could raise SIGPIPE and end the whole test process; with it the
    // loop just stops and goes on to read.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // Zero (an orderly close) and a negative result (such as a reset) both end the loop and keep
  // what has arrived so far.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Text without a line end comes back whole, so "no connection" stays readable in a failed
// comparison.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Runs an io_context on two threads, while the test thread plays the browser with blocking
// sockets. Events arrive on the io threads and are collected under mutex_; the slot has its own
// lock.
class Checkout : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no attempt is prepared. The threads start in
  // the body, when all members exist.
  Checkout() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Short enough that the silent peer is dropped well within the 3,000 ms the test waits for it.
    limits_.connection = 300ms;
  }
  // The threads are joined before any member goes away: their handlers use mutex_, changed_ and
  // events_, which are destroyed before threads_, and destroying a joinable thread would end the
  // process.
  ~Checkout() override {
    abort_checkout(*slot_, std::nullopt);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  struct Prepared {
    std::string attempt;
    unsigned port;
    std::string return_url;
    std::string cancel_url;
  };
  // Passes limits_ as it is at the time of the call, so a test changes it before preparing an
  // attempt.
  Prepared prepare() {
    auto prepared = prepare_checkout(
        io_, slot_,
        [this](const CheckoutEvent& event) {
          std::lock_guard lock(mutex_);
          events_.push_back(event.dump());
          changed_.notify_all();
        },
        limits_);
    EXPECT_TRUE(prepared) << prepared.error();
    Prepared out{(*prepared)["attemptId"], 0, (*prepared)["returnUrl"], (*prepared)["cancelUrl"]};
    out.port = static_cast<unsigned>(std::stoul(net::Url::parse(out.return_url)->port().value()));
    return out;
  }
  std::string get(const Prepared& p, const std::string& target, const std::string& version = "HTTP/1.1") {
    return send_request(p.port, "GET " + target + " " + version + "\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                "\r\n\r\n");
  }
  // Returns as soon as one event is there, otherwise after the full wait. A wait of 0 ms is a
  // plain snapshot.
  std::vector<std::string> events_after(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return !events_.empty(); });
    return events_;
  }
  bool pending() {
    std::lock_guard lock(slot_->mutex);
    return slot_->pending.has_value();
  }
  // The listener closes on another thread some time after the attempt ends, so this tries again
  // every 10 ms, 200 times, for about two seconds of sleep in all.
  bool wait_closed(unsigned port) {
    for (int i = 0; i < 200; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) return true;
      ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<CheckoutSlot> slot_ = std::make_shared<CheckoutSlot>();
  CheckoutLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Sends all the refused requests to one attempt, so the approval at the end also shows that none
// of them used it up.
TEST_F(Checkout, RequestsWithoutAnEventLeaveTheAttemptPendingAndAnApprovalEndsIt) {
  const auto p = prepare();
  // The length of a UUID's text: 32 hex digits and four hyphens.
  EXPECT_EQ(p.attempt.size(), 36u);
  EXPECT_EQ(p.return_url, "http://127.0.0.1:" + std::to_string(p.port) + "/checkout/return?state=" + p.attempt);
  EXPECT_EQ(p.cancel_url, "http://127.0.0.1:" + std::to_string(p.port) + "/checkout/cancel?state=" + p.attempt);
  // A second prepare fails and the first attempt's addresses keep working.
  EXPECT_EQ(prepare_checkout(io_, slot_, {}, limits_), std::unexpected(std::string("PayPal checkout already in progress.")));

  const std::string state = "state=" + p.attempt;
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n";
  EXPECT_EQ(status_of(send_request(p.port, "POST /checkout/return?" + state + " HTTP/1.1" + host)),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_of(get(p, "/checkout/return?token=T&PayerID=P")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(send_request(p.port, "GET /checkout/return?" + state + " HTTP/1.1\r\nHost: localhost:" +
                                           std::to_string(p.port) + "\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  // Closed without an answer: a head over 16,384 bytes, a silent peer past the limit, text that is not UTF-8.
  EXPECT_EQ(send_request(p.port, "GET /checkout/return?" + state + " HTTP/1.1\r\nX-Pad: " + std::string(16400, 'a') + host),
            "");
  const int silent = connect_to(p.port);
  pollfd wait{silent, POLLIN, 0};
  // poll also reports the end of a stream as readable; the recv of 0 bytes then tells a close from
  // an answer.
  EXPECT_EQ(::poll(&wait, 1, 3000), 1);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_EQ(send_request(p.port, "GET /checkout/return?" + state + "&token=\xff HTTP/1.1" + host), "");
  EXPECT_TRUE(pending());
  EXPECT_TRUE(events_after(0ms).empty());

  const auto answer = get(p, "/checkout/return?" + state + "&token=ORDER-9&PayerID=PAYER");
  EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<p>You can close this window and continue in the launcher.</p>"), std::string::npos);
  // Comparing the whole list also checks that the refused requests left no event in front of this
  // one.
  EXPECT_EQ(events_after(5s), (std::vector<std::string>{R"({"kind":"approved","attemptId":")" + p.attempt +
                                                        R"(","orderId":"ORDER-9","payerId":"PAYER"})"}));
  EXPECT_TRUE(wait_closed(p.port));
  EXPECT_FALSE(pending());
}

TEST_F(Checkout, AbortOnlyByItsIdOrNoneAndWithoutAnEvent) {
  abort_checkout(*slot_, std::nullopt);  // nothing pending: nothing changes
  const auto p = prepare();
  abort_checkout(*slot_, std::string("another"));
  EXPECT_TRUE(pending());
  // The slot is empty as soon as the call returns, but the listener ends later on its own task,
  // hence the wait below.
  abort_checkout(*slot_, p.attempt);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(wait_closed(p.port));
  const auto next = prepare();
  abort_checkout(*slot_, std::nullopt);
  EXPECT_TRUE(wait_closed(next.port));
  // Leaves 300 ms for a late event from either aborted attempt.
  EXPECT_TRUE(events_after(300ms).empty());
}

// Each round needs the slot free, so it waits for the event and the closed port before the next
// attempt is prepared.
TEST_F(Checkout, EndingEventsOfErrorsCancelAndTimeout) {
  struct Case {
    std::string target;
    std::string version;
    std::string kind;  // the event's text after the attempt id
  };
  const Case cases[] = {
      {"/checkout/return?token=T&PayerID=P&PayerID=Q", "HTTP/1.1",
       R"(","errorCode":"missing_parameters","detail":"Missing PayPal token or payer ID."})"},
      {"/checkout/return/extra", "HTTP/1.1",
       R"(","errorCode":"invalid_callback","detail":"Unexpected PayPal callback path."})"},
      {"/checkout/cancel", "HTTP/1.0", R"("})"},
  };
  for (const auto& c : cases) {
    const auto p = prepare();
    // Gives /checkout/cancel?state=<id>, but appends &state=<id> to a target that already has a
    // query.
    const auto separator = c.target.find('?') == std::string::npos ? "?" : "&";
    (void)get(p, c.target + separator + "state=" + p.attempt, c.version);
    const auto events = events_after(5s);
    ASSERT_EQ(events.size(), 1u) << c.target;
    // Matches only from the attempt id to the end, so the kind at the front of the payload is not
    // compared.
    EXPECT_TRUE(events[0].ends_with(p.attempt + c.kind)) << events[0];
    EXPECT_TRUE(wait_closed(p.port));
    // An event left here would satisfy the next round's events_after at once.
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Shortened only now, so the rounds above ran with the default of 900 seconds. No request
  // follows: the timeout alone has to end the attempt.
  limits_.timeout = 200ms;
  const auto p = prepare();
  EXPECT_EQ(events_after(5s), (std::vector<std::string>{R"({"kind":"error","attemptId":")" + p.attempt +
                                                        R"(","errorCode":"server_error","detail":"PayPal checkout timed out."})"}));
  EXPECT_TRUE(wait_closed(p.port));
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace launcher::paypal
