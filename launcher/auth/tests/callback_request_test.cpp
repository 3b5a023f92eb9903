/*
 * Feeds raw request texts to the callback handler and compares both the result for the waiting
 * sign-in and the page for the browser. The second test takes the finished responses apart at the
 * blank line and checks headers and body separately. Nothing here opens a socket.
 */
#include <gtest/gtest.h>

#include "launcher/auth/callback_request.hpp"

namespace launcher::auth {
namespace {

struct Case {
  const char* request;
  CallbackResult result;
  CallbackPage page;
};

// A request line that cannot be read, or another path, gives error_network. The right path with a
// missing code, a missing or different state, or an error parameter gives error_fallback, even
// when a code is present. For example, S+x decodes to "S x", which is not the expected S.
TEST(CallbackRequest, TheFirstLineDecides) {
  const auto network = std::unexpected(std::string("error_network"));
  const auto fallback = std::unexpected(std::string("error_fallback"));
  // The code in a successful row is the decoded parameter value.
  const Case cases[] = {
      {"GET /callback?code=C1&state=S HTTP/1.1\r\nHost: x\r\n\r\n", "C1", CallbackPage::Success},
      // The method is not looked at; the first state counts; an empty code is a code.
      {"POST /callback?code=C2&state=S&state=T HTTP/1.1\r\n\r\n", "C2", CallbackPage::Success},
      {"GET /callback?code=&state=S HTTP/1.1\r\n\r\n", "", CallbackPage::Success},
      {"GET /callback?code=C&state=S+x HTTP/1.1\r\n\r\n", fallback, CallbackPage::Failure},
      {"GET /callback?code=C&state=S&error=denied HTTP/1.1\r\n\r\n", fallback, CallbackPage::Failure},
      {"GET /callback?state=S HTTP/1.1\r\n\r\n", fallback, CallbackPage::Failure},
      {"GET /callback?code=C HTTP/1.1\r\n\r\n", fallback, CallbackPage::Failure},
      // Another path (a page icon, say) fails the sign-in with the failure page.
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", network, CallbackPage::Failure},
      {"GET /callback/?code=C&state=S HTTP/1.1\r\n\r\n", network, CallbackPage::Failure},
      // Unreadable requests get no page.
      {"", network, CallbackPage::None},
      {"GET\r\n\r\n", network, CallbackPage::None},
      {"GET @@bad:host HTTP/1.1\r\n", network, CallbackPage::None},
  };
  for (const auto& c : cases) {
    const auto outcome = handle_callback_request(c.request, "/callback", "S");
    EXPECT_EQ(outcome.result, c.result) << c.request;
    EXPECT_EQ(outcome.page, c.page) << c.request;
  }
}

TEST(CallbackRequest, PagesAreWholeResponses) {
  const auto page = callback_response(true);
  const auto split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Skips the four bytes of the blank line, so the body starts at the doctype.
  const auto body = page.substr(split + 4);
  // The whole header block is compared, so another header or a different order fails here. The
  // length is computed from the body actually sent, since a wrong count would make a browser cut
  // the page or wait for more.
  EXPECT_EQ(page.substr(0, split), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close");
  EXPECT_TRUE(body.starts_with("<!doctype html><meta charset=\"utf-8\"><title>Orvalinde Launcher</title><body style="));
  EXPECT_NE(body.find("<h1>You're all set</h1><p>Authentication complete. You can close this window.</p>"),
            std::string::npos);
  EXPECT_NE(callback_response(false).find("<h1>Something went wrong</h1><p>Login failed. You can close this window "
                                          "and try again.</p></main></body>"),
            std::string::npos);
}

}  // namespace
}  // namespace launcher::auth
