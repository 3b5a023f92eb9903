// The sign-in, the refresh and the revocation against the sign-in double
// over HTTPS, the listener with raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "launcher/auth/callback_listener.hpp"
#include "launcher/auth/sign_in.hpp"
#include "launcher/net/form.hpp"
#include "launcher/net/url.hpp"
#include "testing/signin_double/signin_double.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace launcher::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Gives an open descriptor that the caller closes, or -1 when the connection is refused. The tests
// below take -1 as proof that a listener has given up its port.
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

// Sends `request` and reads the answer to its end.
std::string exchange(unsigned port, const std::string& request) {
  const int fd = connect_to(port);
  // This text matches no expected answer, so the caller's check fails with a readable reason.
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the other side closes (0) or an error (-1), so it returns only because the
  // listener ends the connection after its page.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// run_on, not run_awaitable: the listener's thread resumes the waiter with
// work of `io` still counted, and `io` must outlive it (it ends with the
// test, perhaps before that thread has left its code).
CallbackResult wait_result(boost::asio::io_context& io, CallbackListener& listener) {
  auto got = testing_support::run_on(io, listener.result.receive());
  // A receive that ends without a value becomes a text that differs from the error codes expected
  // in these tests.
  return got.value_or(std::unexpected(std::string("channel closed")));
}

TEST(CallbackListener, SilentAndClosedConnectionsAreDroppedAndTheFirstRequestDecides) {
  boost::asio::io_context io;
  auto listener = bind_callback_listener("S", {10s, 300ms}).value();
  EXPECT_EQ(listener.redirect_uri, "http://127.0.0.1:" + std::to_string(listener.port) + "/callback");
  // Stays open during the exchange below, which shows that a silent connection does not keep a
  // later request from being answered.
  const int silent = connect_to(listener.port);  // a pre-connect that never speaks
  ::close(connect_to(listener.port));           // one that closes at once
  // Nothing runs `io` yet while this call blocks, so the answer has to come from the listener's
  // own thread; the result is picked up afterwards.
  const auto answer = exchange(listener.port, "GET /callback?code=C&state=S HTTP/1.1\r\nHost: b\r\n\r\n");
  EXPECT_EQ(wait_result(io, listener), "C");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("You're all set"), std::string::npos);
  ::close(silent);
  // Exactly one request is handled: the port is closed afterwards.
  EXPECT_EQ(connect_to(listener.port), -1);
}

// The wrong path uses up the one request a listener handles, so the icon request ends the sign-in.
// The second listener gets no connection at all and ends with its own code, error_timeout.
TEST(CallbackListener, APageIconFirstFailsAndNoRequestTimesOut) {
  boost::asio::io_context io;
  auto icon = bind_callback_listener("S", {10s, 1s}).value();
  const auto answer = exchange(icon.port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(wait_result(io, icon), std::unexpected(std::string("error_network")));
  EXPECT_NE(answer.find("Something went wrong"), std::string::npos);

  auto idle = bind_callback_listener("S", {200ms, 100ms}).value();
  EXPECT_EQ(wait_result(io, idle), std::unexpected(std::string("error_timeout")));
  EXPECT_EQ(connect_to(idle.port), -1);
}

// A sign-in that ends early (its window failed, the launcher quits) drops its
// listener: the thread stops, even while a connection has sent nothing yet,
// and the port closes, instead of serving until the deadline and then
// signalling a waiter that is gone.
TEST(CallbackListener, DroppingItStopsItsThreadAndClosesThePort) {
  // Held in an optional so that the test can destroy it at a chosen moment.
  std::optional<CallbackListener> listener = bind_callback_listener("S", {60s, 60s}).value();
  // Copied out first, because the listener is gone when the port is tried again.
  const auto port = listener->port;
  const int silent = connect_to(port);
  const auto start = std::chrono::steady_clock::now();
  listener.reset();
  // Half of the 60 s limits: waiting out either one would fail, while a slow machine still has
  // ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(connect_to(port), -1);
  ::close(silent);
}

// A browser: GETs the address without following, then its Location (the
// loopback callback), recording both.
struct FakeBrowser {
  // Guards opened and pages; pages is filled by the threads that open starts.
  std::mutex lock;
  std::vector<std::string> opened;
  std::vector<std::string> pages;
  std::vector<std::thread> threads;
  // Read by those threads without the lock, so it must be set before the first open.
  std::string ca_file;

  // libcurl takes a return value other than the number of bytes handed over as a write error and
  // aborts the transfer.
  static std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  // The page, and the Location when the answer was a redirect.
  std::pair<std::string, std::string> get(const std::string& url) const {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // Turns proxies off for all hosts, so a proxy set in the environment cannot catch the loopback
    // requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    std::string location;
    if (curl_easy_perform(curl) == CURLE_OK) {
      char* redirect = nullptr;
      // libcurl does not follow redirects by default and reports here where it would have gone.
      // The text belongs to the handle, so it is copied before the cleanup.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
      if (redirect != nullptr) location = redirect;
    }
    curl_easy_cleanup(curl);
    return {body, location};
  }

  // Returns at once and leaves both GETs to a thread, so the sign-in that called it can go on to
  // wait for the callback.
  void open(const std::string& url) {
    {
      std::lock_guard guard(lock);
      opened.push_back(url);
    }
    threads.emplace_back([this, url] {
      auto [page, location] = get(url);
      // The callback's page replaces the redirect's, so one open records one page.
      if (!location.empty()) page = get(location).first;
      std::lock_guard guard(lock);
      pages.push_back(page);
    });
  }
  ~FakeBrowser() {
    // Destroying a joinable thread ends the program, and the threads still use this object's
    // members.
    for (auto& thread : threads) thread.join();
  }
};

// Plays the desktop shell and records what the sign-in asks of it. A null browser makes
// open_browser fail, which leads the sign-in on to open_in_app; that fails as well, so both ways
// of showing the address can be exhausted.
class RecordingShell final : public SignInShell {
 public:
  explicit RecordingShell(FakeBrowser* browser) : browser_(browser) {}
  void status(std::string_view text) override { statuses.emplace_back(text); }
  std::expected<void, std::string> open_browser(const std::string& url) override {
    if (browser_ == nullptr) return std::unexpected(std::string("shell_execute_failed:31"));
    browser_->open(url);
    return {};
  }
  boost::asio::awaitable<std::expected<void, std::string>> open_in_app() override {
    in_app_asked = true;
    co_return std::unexpected(std::string("error_fallback"));
  }
  void close_in_app() override { closed = true; }
  std::optional<std::string> device_identity() override { return identity; }

  std::vector<std::string> statuses;
  // Set by default, so the token request carries a seed; a test resets it to see the field left
  // out.
  std::optional<std::string> identity = "1|1|" + std::string(64, 'A');
  bool in_app_asked = false;
  bool closed = false;

 private:
  FakeBrowser* browser_;
};

// Runs the real sign-in code against the local double. The members end in reverse order, and that
// order matters: browser_ joins its threads while the double still exists, then the pool's threads
// stop, then `io_` goes.
class SignInService : public ::testing::Test {
 protected:
  SignInService() : double_(dir_.path()) {
    config_.api_base_setting = double_.api_base();
    config_.api_origin_fallback = "https://api.maker.example";
    config_.web_site_fallback = "https://maker.example";
    config_.client_id = "7";
    config_.extra_ca_file = double_.ca_file().string();
    config_.listener_deadline = 10s;
    // Shorter than the 3 s delay that the refresh test asks of the double, so a late answer runs
    // into this limit.
    config_.request_limit = 2s;
    browser_.ca_file = double_.ca_file().string();
  }

  // pending_ belongs to the fixture, so a test can look at the address left there after the call.
  TokenAnswer sign_in_with(RecordingShell& shell, SignInMode mode = SignInMode::Login) {
    return testing_support::run_on(io_, sign_in(config_, pending_, shell, pool_, mode));  // as wait_result
  }

  // Takes the path without its /api/v3 prefix. The list covers the whole test so far, which is why
  // later checks look at back().
  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> out;
    for (auto& request : double_.requests()) {
      if (request["path"] == "/api/v3" + path) out.push_back(request);
    }
    return out;
  }

  testing_support::TempDir dir_{"orv-signin"};
  signin_double::SigninDouble double_;
  AuthConfig config_;
  PendingSignIn pending_;
  boost::asio::io_context io_;  // before the pool: its threads post to it until the pool ends
  runtime::BlockingPool pool_{2};
  FakeBrowser browser_;
};

// Turns a list of name and value pairs into an object for lookup. A repeated name keeps its last
// value and the sending order is lost, so checks on order read the list itself.
json pairs_object(const json& pairs) {
  json out = json::object();
  for (const auto& pair : pairs) out[pair[0].get<std::string>()] = pair[1];
  return out;
}

TEST_F(SignInService, ASignInExchangesTheCodeWithVerifierAndSeed) {
  RecordingShell shell(&browser_);
  auto answer = sign_in_with(shell);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["token_type"], "Bearer");
  // The exact list, so a missing, extra or reordered progress text fails.
  EXPECT_EQ(shell.statuses, (std::vector<std::string>{"Starting PKCE login...", "Opening browser for login...",
                                                      "Waiting for login...", "Exchanging code for token...",
                                                      "Login complete."}));
  EXPECT_TRUE(shell.closed);
  EXPECT_FALSE(pending_.url());

  const auto authorize = requests_to("/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  const auto asked = pairs_object(authorize[0]["query"]);
  EXPECT_EQ(asked["code_challenge_method"], "S256");
  EXPECT_EQ(asked["code_challenge"].get<std::string>().size(), 43u);
  // 22 characters are 16 random bytes in base64url.
  EXPECT_EQ(asked["state"].get<std::string>().size(), 22u);
  EXPECT_FALSE(asked.contains("scope"));
  const auto token = requests_to("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  std::vector<std::string> names;
  for (const auto& pair : token[0]["form"]) names.push_back(pair[0]);
  // Compared in sending order, with seed last and no scope, as none is configured.
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier", "seed"}));
  const auto sent = pairs_object(token[0]["form"]);
  EXPECT_EQ(sent["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(sent["seed"], *shell.identity);
  // The port differs from run to run, so just the fixed start is compared.
  EXPECT_TRUE(sent["redirect_uri"].get<std::string>().starts_with("http://127.0.0.1:"));
  std::lock_guard guard(browser_.lock);
  ASSERT_EQ(browser_.pages.size(), 1u);
  EXPECT_NE(browser_.pages[0].find("You're all set"), std::string::npos);
}

TEST_F(SignInService, FailuresGiveTheirCodes) {
  struct Case {
    // A list holding one pair becomes an object, here {"authorize":"error"}, which tells the
    // double how to misbehave.
    json control;
    std::string error;  // empty: success with `value`
    // Ignored in rows that expect an error. A JSON null or an array is still a parsed answer, so
    // those two rows succeed.
    json value;
  };
  const Case cases[] = {
      {{{"authorize", "error"}}, "error_fallback", nullptr},
      {{{"authorize", "wrong_state"}}, "error_fallback", nullptr},
      {{{"authorize", "no_code"}}, "error_fallback", nullptr},
      {{{"token", "status400"}}, "error_network", nullptr},
      {{{"token", "empty"}}, "error_invalid_token", nullptr},
      {{{"token", "null"}}, "", nullptr},
      {{{"token", "array"}}, "", json::array({1, 2})},
  };
  for (const auto& c : cases) {
    // The token rows need a working authorize step, so each control has to replace the one before
    // it.
    double_.control(c.control);
    RecordingShell shell(&browser_);
    shell.identity.reset();
    auto answer = sign_in_with(shell);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.control.dump() << answer.error();
      EXPECT_EQ(*answer, c.value) << c.control.dump();
    } else {
      EXPECT_EQ(answer, std::unexpected(c.error)) << c.control.dump();
    }
    // Once a browser has opened, the pending address is cleared on failure as on success; the next
    // test shows the case where it stays.
    EXPECT_FALSE(pending_.url());
  }
  for (const auto& token : requests_to("/oauth/token")) EXPECT_FALSE(pairs_object(token["form"]).contains("seed"));
}

TEST_F(SignInService, NoBrowserAndNoWindowKeepsTheAddressAndRegisterOpensTheSitesPage) {
  RecordingShell shell(nullptr);
  // The code from open_in_app comes back as the result of the sign-in.
  EXPECT_EQ(sign_in_with(shell), std::unexpected(std::string("error_fallback")));
  EXPECT_TRUE(shell.in_app_asked);
  // The address stays available when neither way could show it.
  ASSERT_TRUE(pending_.url());
  EXPECT_TRUE(pending_.url()->starts_with(double_.api_base() + "/v3/oauth/authorize?client_id=7&redirect_uri="));

  RecordingShell registering(nullptr);
  (void)sign_in_with(registering, SignInMode::Register);
  // The second sign-in has replaced the address that the first one left.
  const auto url = pending_.url().value();
  // Derived from the double's loopback host, which keeps https and gets port 3000; the configured
  // site fallback is not used.
  const std::string prefix = "https://127.0.0.1:3000/register?redirect=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const auto query = net::form_decode(net::Url::parse(url)->query().value());
  // A single pair proves that the & signs of the nested authorize address were encoded; otherwise
  // its parameters would appear here as pairs of their own.
  ASSERT_EQ(query.size(), 1u);
  EXPECT_TRUE(query[0].second.starts_with(double_.api_base() + "/v3/oauth/authorize?"));
}

// Only 400 and 401 count as a rejected token. 403, 500 and a timeout are network errors, so a
// caller can tell a dead token from a passing failure.
TEST_F(SignInService, RefreshTable) {
  double_.control({{"late_seconds", 3}});
  const std::pair<std::string, std::string> cases[] = {
      {"r-400", "error_refresh_rejected"}, {"r-401", "error_refresh_rejected"}, {"r-403", "error_network"},
      {"r-500", "error_network"},          {"r-late", "error_network"},
  };
  for (const auto& [token, error] : cases) EXPECT_EQ(refresh_tokens(config_, token), std::unexpected(error)) << token;
  // The blanks must reach the service untouched, as the form below shows; trimming would send a
  // different token.
  auto fresh = refresh_tokens(config_, "  r-good ");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["refresh_token"], "  r-good ");
  const auto sent = requests_to("/oauth/token").back();
  EXPECT_EQ(sent["form"], json::parse(R"([["grant_type","refresh_token"],["client_id","7"],["refresh_token","  r-good "]])"));
  EXPECT_EQ(sent["authorization"], nullptr);
}

TEST_F(SignInService, RevokeTable) {
  auto revoked = revoke_token(config_, " a-token");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, json::parse(R"({"message":"Token revoked.","success":true})"));
  // Two spaces: one from the "Bearer " prefix and one from the token itself.
  EXPECT_EQ(requests_to("/auth/revoke").back()["authorization"], "Bearer  a-token");
  EXPECT_EQ(requests_to("/auth/revoke").back()["form"], json::array());
  // A successful status with a body that is not JSON gives error_fallback here, unlike the
  // refresh, which gives error_network.
  EXPECT_EQ(revoke_token(config_, "empty"), std::unexpected(std::string("error_fallback")));
  EXPECT_EQ(revoke_token(config_, "fail"), std::unexpected(std::string("error_network")));
  // Turned away before a request is made, because the line break would split the header.
  EXPECT_EQ(revoke_token(config_, "a\r\nX-Injected: 1"), std::unexpected(std::string("error_network")));
  // Comes last because it points the fixture's configuration at a port where no service is
  // expected, for both calls below.
  config_.api_base_setting = "https://127.0.0.1:9/api";
  EXPECT_EQ(revoke_token(config_, "any"), std::unexpected(std::string("error_network")));
  EXPECT_EQ(refresh_tokens(config_, "any"), std::unexpected(std::string("error_network")));
}

}  // namespace
}  // namespace launcher::auth
