/*
 * Exercises handle_callback_request and write_response as plain text functions, without opening a
 * socket. One table feeds whole request heads to the handler and compares the status line, the
 * message and the event payload. The requests are judged against one fixed attempt id and one
 * listener address, so a row differs from a good request just in the part it tests. The second
 * test compares a complete response, headers and page, as one string.
 */
#include <gtest/gtest.h>

#include "launcher/paypal/callback_request.hpp"

namespace launcher::paypal {
namespace {

// The payload literals in the table spell this id out again, so a change here has to be made there
// too.
constexpr const char* kId = "5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f";
// The Host header has to match this text: localhost:4321 is refused although it has the same port.
constexpr const char* kAddress = "127.0.0.1:4321";

// Builds the smallest complete head: request line, Host and blank line. The target goes in
// unescaped, so a row can pass a malformed one, and the defaults keep the other parts valid.
std::string get(const std::string& target, const std::string& host = kAddress, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: " + host + "\r\n\r\n";
}

// The rows follow the order of the checks: method, request line, Host, state, then path and
// parameters. The bare blank line shows that the method comes first, since it also lacks a target
// and a Host but expects 405. Rows refused before the state matches expect no event; once it
// matches, every row expects one, even when the answer is 400 or 404.
TEST(PayPalCallback, ResponseTableInOrder) {
  const std::string state = std::string("state=") + kId;
  struct Case {
    std::string request;
    const char* status;
    const char* message;
    const char* event;  // the payload as the page gets it, or none
  };
  // Values are decoded before they are judged: ORDER+1 becomes "ORDER 1" and P%2F2 becomes "P/2",
  // while a token of just + is blank and counts as missing. A repeated parameter is not resolved
  // to its first or last value: two PayerIDs count as missing, two states as an invalid session.
  const Case cases[] = {
      {"POST /checkout/return?" + state + " HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n\r\n", "405 Method Not Allowed",
       "This callback requires a browser redirect.", nullptr},
      {"\r\n\r\n", "405 Method Not Allowed", "This callback requires a browser redirect.", nullptr},
      {get("/checkout/return?" + state, kAddress, "HTTP/2"), "400 Bad Request", "This PayPal callback URL is invalid.",
       nullptr},
      {"GET /checkout/cancel?" + state + "\r\nHost: 127.0.0.1:4321\r\n\r\n", "400 Bad Request",
       "This PayPal callback URL is invalid.", nullptr},
      {"GET /checkout/cancel?" + state + " HTTP/1.1 extra\r\nHost: 127.0.0.1:4321\r\n\r\n", "400 Bad Request",
       "This PayPal callback URL is invalid.", nullptr},
      {get("checkout/cancel?" + state), "400 Bad Request", "This PayPal callback URL is invalid.", nullptr},
      {get("//evil.example/checkout/cancel?" + state), "400 Bad Request", "This PayPal callback URL is invalid.",
       nullptr},
      {get("/checkout/cancel?" + state, "localhost:4321"), "403 Forbidden", "This PayPal callback address is invalid.",
       nullptr},
      {"GET /checkout/cancel?" + state + " HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nHOST: 127.0.0.1:4321\r\n\r\n",
       "403 Forbidden", "This PayPal callback address is invalid.", nullptr},
      {"GET /checkout/cancel?" + state + " HTTP/1.1\r\n\r\n", "403 Forbidden", "This PayPal callback address is invalid.",
       nullptr},
      {get("/checkout/cancel?" + state, "127.0.0.1:4321:1"), "403 Forbidden",
       "This PayPal callback address is invalid.", nullptr},
      {get("/checkout/return?token=T&PayerID=P"), "403 Forbidden", "This PayPal checkout session is invalid.", nullptr},
      {get("/checkout/return?state=other&token=T&PayerID=P"), "403 Forbidden",
       "This PayPal checkout session is invalid.", nullptr},
      {get("/checkout/return?" + state + "&" + state), "403 Forbidden", "This PayPal checkout session is invalid.",
       nullptr},
      {get("/checkout/return?" + state + "&token=ORDER+1&PayerID=P%2F2"), "200 OK",
       "You can close this window and continue in the launcher.",
       R"({"kind":"approved","attemptId":"5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f","orderId":"ORDER 1","payerId":"P/2"})"},
      {get("/checkout/return?" + state + "&token=T&PayerID=P&PayerID=Q"), "400 Bad Request",
       "PayPal did not return the required checkout details. You can return to the launcher and try again.",
       R"({"kind":"error","attemptId":"5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f","errorCode":"missing_parameters","detail":"Missing PayPal token or payer ID."})"},
      {get("/checkout/return?" + state + "&token=+&PayerID=P"), "400 Bad Request",
       "PayPal did not return the required checkout details. You can return to the launcher and try again.",
       R"({"kind":"error","attemptId":"5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f","errorCode":"missing_parameters","detail":"Missing PayPal token or payer ID."})"},
      {get("/checkout/cancel?" + state, kAddress, "HTTP/1.0"), "200 OK",
       "Your PayPal checkout was cancelled. You can return to the launcher.",
       R"({"kind":"cancelled","attemptId":"5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f"})"},
      {get("/checkout/return/more?" + state), "404 Not Found", "This PayPal callback URL is invalid.",
       R"({"kind":"error","attemptId":"5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f","errorCode":"invalid_callback","detail":"Unexpected PayPal callback path."})"},
      {get("/Checkout/Cancel?" + state), "404 Not Found", "This PayPal callback URL is invalid.",
       R"({"kind":"error","attemptId":"5b0c3b9e-1f2a-4c3d-8e4f-0a1b2c3d4e5f","errorCode":"invalid_callback","detail":"Unexpected PayPal callback path."})"},
  };
  for (const auto& c : cases) {
    const auto outcome = handle_callback_request(c.request, kAddress, kId);
    EXPECT_EQ(outcome.status_line, c.status) << c.request;
    EXPECT_EQ(outcome.message, c.message) << c.request;
    // Both sides turn "no event" into empty text, because a std::string must not be compared with
    // a null pointer. The payload is compared as text, so the order of its keys matters too.
    EXPECT_EQ(outcome.event ? outcome.event->dump() : std::string(), c.event ? c.event : "") << c.request;
  }
}

// The comparison is exact, so a header that is added, dropped or moved fails here.
TEST(PayPalCallback, ResponseHeadersAndPage) {
  const auto response = write_response({"404 Not Found", "A message.", std::nullopt});
  const std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>Orvalinde Launcher</title><style>body{margin:0;min-height:"
      "100vh;display:grid;place-items:center;background:#121416;color:#e8e8e8;font-family:system-ui,sans-serif;"
      "text-align:center}main{max-width:28rem;padding:2rem}h1{font-size:1.75rem}p{line-height:1.6}</style></head>"
      "<body><main><h1>Orvalinde Launcher</h1><p>A message.</p></main></body></html>";
  // The expected length is taken from the page's size in bytes, so a new page text needs no number
  // changed here.
  EXPECT_EQ(response,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) +
                "\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; style-src "
                "'unsafe-inline'; frame-ancestors 'none'\r\n\r\n" +
                page);
}

}  // namespace
}  // namespace launcher::paypal
