/*
 * Drives the sign-in commands through the shell fixture and checks their answers as text. The
 * first test covers calls that have nothing to work on. The second runs a whole sign-in with a
 * browser that can't be opened: the login waits on its own thread while the test reopens the page,
 * then a real loopback request ends it. Its steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "launcher/net/form.hpp"
#include "launcher/net/url.hpp"
#include "launcher/shell/tests/support/shell_fixture.hpp"

namespace launcher::shell::test {
namespace {

using namespace std::chrono_literals;

// Puts values and errors in one comparable form. The dump sorts object keys, which is why
// "message" stands before "success" in the expected texts whatever order the command used.
std::string text_of(const CommandResult& result) { return result ? result->dump() : "error " + result.error(); }

// Sends one request to the loopback callback of `redirect_uri`.
void call_back(const std::string& redirect_uri, const std::string& target) {
  // The port is taken from the redirect address, since the listener's port is known only once the
  // login runs.
  const auto url = net::Url::parse(redirect_uri).value();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.port().value())));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  // Reads until the other side closes or fails, so the socket isn't closed before the listener has
  // answered.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

// The no-break space U+00A0 counts as blank along with space and tab. An absent key is a different
// case from a blank value: it is refused as an invalid argument before the command's own checks.
TEST(AuthCommands, BlankTokensSendNothingAndNothingPendingHasItsAnswers) {
  ShellFixture fixture;
  EXPECT_EQ(text_of(fixture.call("auth_refresh", {{"refreshToken", " \t\u00a0"}})), "error error_refresh_rejected");
  EXPECT_EQ(text_of(fixture.call("auth_revoke", {{"accessToken", ""}})),
            R"({"message":"No token to revoke.","success":false})");
  EXPECT_EQ(text_of(fixture.call("auth_reopen", {})), R"({"message":"No login in progress.","success":false})");
  EXPECT_EQ(text_of(fixture.call("auth_open_in_app", {})), "error error_fallback");
  EXPECT_EQ(text_of(fixture.call("auth_refresh", {})),
            "error invalid args `refreshToken` for command `auth_refresh`: command auth_refresh missing required key "
            "refreshToken");
}

TEST(AuthCommands, WithoutABrowserTheSignInShowsItsOwnWindowUntilTheCallback) {
  ShellFixture fixture;
  std::vector<std::string> opened;
  std::mutex lock;
  bool browser_works = false;
  // Stands in for the system browser. The target is recorded before the failure is returned, so
  // failed attempts count in `opened` too; the lock is needed because the login calls this from
  // another thread.
  fixture.app().open_with_shell = [&](const std::string& target) -> std::expected<void, std::string> {
    std::lock_guard guard(lock);
    opened.push_back(target);
    if (!browser_works) return std::unexpected(std::string("shell_execute_failed:31"));
    return {};
  };
  fixture.app().sign_in.api_base_setting = "http://127.0.0.1:9/api";
  fixture.app().sign_in.client_id = "7";
  // The call returns only when the sign-in ends, so it needs its own thread while the test goes
  // on.
  auto login = std::async(std::launch::async, [&] { return fixture.call("auth_login", {}); });

  const auto has = [&](const std::string& action) {
    return std::ranges::count(fixture.host().actions(), action) > 0;
  };
  // Waits for all three status events, the last of which says that the login is waiting, before
  // reading the pending sign-in.
  ASSERT_TRUE(fixture.wait_for([&] { return has("event auth:status") && fixture.host().events().size() == 3; }));
  const auto url = fixture.app().desktop.pending_sign_in->url().value();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/api/v3/oauth/authorize?client_id=7&redirect_uri=")) << url;
  EXPECT_TRUE(has("open authentication 960x720 " + url));
  std::vector<std::string> statuses;
  for (const auto& event : fixture.host().events()) statuses.push_back(event.payload.get<std::string>());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Starting PKCE login...", "Opening browser for login...",
                                                "Waiting for login..."}));

  // While it waits: the browser again (failing, then working), the window shown again, not reloaded.
  EXPECT_EQ(text_of(fixture.call("auth_reopen", {})), "error error_network");
  browser_works = true;
  EXPECT_EQ(text_of(fixture.call("auth_reopen", {})), R"({"success":true})");
  EXPECT_EQ(text_of(fixture.call("auth_open_in_app", {})), R"({"success":true})");
  EXPECT_TRUE(has("show authentication") && has("focus authentication"));
  // Counts a single "open " action: auth_open_in_app showed and focused the window that the login
  // had opened.
  EXPECT_EQ(std::ranges::count_if(fixture.host().actions(), [](const auto& a) { return a.starts_with("open "); }), 1);
  {
    std::lock_guard guard(lock);
    // One entry each for the login, the failing reopen and the working reopen; auth_open_in_app
    // adds none.
    EXPECT_EQ(opened, (std::vector<std::string>{url, url, url}));
  }

  // A callback of another state ends it; the window is asked to close.
  const auto query = net::form_decode(net::Url::parse(url)->query().value());
  // The redirect address is read back from the authorize URL, as a real provider would do. "other"
  // doesn't match the state of this sign-in, so the code is refused and the login ends with an
  // error.
  call_back(*net::first_value(query, "redirect_uri"), "/callback?code=C&state=other");
  ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text_of(login.get()), "error error_fallback");
  // Polled, because the close request may reach the host after the login's result is there.
  EXPECT_TRUE(fixture.wait_for([&] { return has("close authentication"); }));
  EXPECT_EQ(text_of(fixture.call("auth_reopen", {})), R"({"message":"No login in progress.","success":false})");
}

}  // namespace
}  // namespace launcher::shell::test
