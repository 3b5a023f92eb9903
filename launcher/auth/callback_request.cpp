/*
 * Decides what a raw browser request means for the sign-in and builds the page sent in reply.
 * handle_callback_request cuts out the request line, parses its target as a URL and checks path,
 * error, code and state in turn; each outcome pairs the result with the page to show.
 * callback_response then renders that page as a complete HTTP message. Nothing here touches a
 * socket or keeps state between calls.
 */
#include "launcher/auth/callback_request.hpp"

#include <vector>

#include "launcher/net/form.hpp"
#include "launcher/net/url.hpp"

namespace launcher::auth {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Runs of whitespace count as one separator, so no field is empty. The fields are views into the
// line, whose text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

CallbackOutcome failed(std::string_view code, CallbackPage page) {
  return {std::unexpected(std::string(code)), page};
}

}  // namespace

CallbackOutcome handle_callback_request(std::string_view request, std::string_view expected_path,
                                        std::string_view expected_state) {
  const std::string text = net::valid_utf8(request);
  if (text.empty()) return failed(kErrorNetwork, CallbackPage::None);
  std::string_view line(text);
  // With no newline in the text, find gives npos and the whole text is taken as the line, so a
  // head that was cut short can still be decided.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto parts = fields(line);
  if (parts.size() < 2) return failed(kErrorNetwork, CallbackPage::None);
  // A request target such as "/callback?code=a&state=b" has no scheme or host, so a fixed origin
  // is put in front to make it parse as an absolute URL.
  auto url = net::Url::parse("http://127.0.0.1" + std::string(parts[1]));
  if (!url) return failed(kErrorNetwork, CallbackPage::None);
  if (url->path() != expected_path) return failed(kErrorNetwork, CallbackPage::Failure);
  const auto query = net::form_decode(url->query().value_or(""));
  const std::string* code = net::first_value(query, "code");
  const std::string* state = net::first_value(query, "state");
  // An "error" parameter wins even when a code is present. The state must equal the one this
  // sign-in generated, which ties the code to the request that the launcher itself started.
  if (net::first_value(query, "error") == nullptr && code != nullptr && state != nullptr && *state == expected_state) {
    return {*code, CallbackPage::Success};
  }
  return failed(kErrorFallback, CallbackPage::Failure);
}

std::string callback_response(bool success) {
  const std::string heading = success ? "You're all set" : "Something went wrong";
  const std::string paragraph = success ? "Authentication complete. You can close this window."
                                        : "Login failed. You can close this window and try again.";
  const std::string body =
      "<!doctype html><meta charset=\"utf-8\"><title>Orvalinde Launcher</title>"
      "<body style=\"background:#121416;color:#cdcdcd;font-family:sans-serif;display:grid;place-items:center;"
      "height:100vh\"><main style=\"max-width:28rem;text-align:center\"><h1>" +
      heading + "</h1><p>" + paragraph + "</p></main></body>";
  // Both pages go out with status 200; success and failure differ only in the text. Content-Length
  // counts the body's bytes.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace launcher::auth
