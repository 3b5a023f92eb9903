/*
 * Decides what one browser request to the loopback listener means and renders the page that
 * answers it. handle_callback_request splits the text into lines and tokens, then checks method,
 * request line, Host and state in that order before it looks at the path. Requests refused by
 * those checks carry no event, so a stray request cannot end the attempt; past them, each outcome
 * carries one. write_response turns the outcome into the response bytes. The string views used
 * along the way point into the request text, which must outlive the call.
 */
#include "launcher/paypal/callback_request.hpp"

#include <vector>

#include "launcher/net/form.hpp"

namespace launcher::paypal {
namespace {

constexpr std::string_view kInvalidUrl = "This PayPal callback URL is invalid.";

// Tells whether white space starts at `at` and sets `length` to its size in bytes. On a mismatch
// `length` stays 1, so tokens_of moves on byte by byte. That cannot match in the middle of a valid
// character, since each multi-byte pattern begins with a lead byte.
bool is_white_space(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[at]);
  length = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // The white space of the other planes a request line might carry in UTF-8.
  static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto wide : kWide) {
    if (text.substr(at).starts_with(wide)) {
      length = wide.size();
      return true;
    }
  }
  // E2 80 80 to E2 80 8A are U+2000 to U+200A, the run of fixed-width spaces.
  if (text.substr(at).starts_with("\xE2\x80") && at + 2 < text.size()) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x80 && third <= 0x8A) {
      length = 3;
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_token = false;
  while (i < line.size()) {
    std::size_t length = 1;
    if (is_white_space(line, i, length)) {
      // A token is added only when white space closes one, so runs of spaces give no empty tokens:
      // "GET  /x" yields two.
      if (in_token) out.push_back(line.substr(start, i - start));
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      start = i;
    }
    i += length;
  }
  if (in_token) out.push_back(line.substr(start));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 1;
    if (!is_white_space(text, 0, length)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Walk back over one code point at a time.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 1;
    // The white space must end exactly at the end of the text. For a space followed by a stray
    // 0x80, the walk back stops at the space, but its length of 1 leaves a byte over, so nothing
    // is cut.
    if (!is_white_space(text, start, length) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// The result has at least one element, even for empty text, which is why the caller may use
// front() without a check. "A\r\nB" gives "A" and "B"; a lone "\n" does not split.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = text.find("\r\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 2);
  }
}

bool blank(std::string_view value) { return trim(value).empty(); }

}  // namespace

// The braces build a JSON object because each element is a pair that starts with a string. The
// ordered type keeps the keys in the order written here.
CheckoutEvent approved_event(std::string_view attempt_id, std::string_view order_id, std::string_view payer_id) {
  return {{"kind", "approved"}, {"attemptId", attempt_id}, {"orderId", order_id}, {"payerId", payer_id}};
}

CheckoutEvent cancelled_event(std::string_view attempt_id) {
  return {{"kind", "cancelled"}, {"attemptId", attempt_id}};
}

CheckoutEvent error_event(std::string_view attempt_id, std::string_view error_code, std::string_view detail) {
  return {{"kind", "error"}, {"attemptId", attempt_id}, {"errorCode", error_code}, {"detail", detail}};
}

std::optional<std::string> query_param(const net::Url& url, std::string_view name) {
  const auto pairs = net::form_decode(url.query().value_or(""));
  // Points into `pairs`, so the value is copied out before that vector goes away.
  const std::string* found = nullptr;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    // A repeat is refused even when both values are equal, so the result never depends on which
    // one would win.
    if (found != nullptr) return std::nullopt;  // given twice
    found = &value;
  }
  if (found == nullptr || blank(*found)) return std::nullopt;
  return *found;
}

CallbackOutcome handle_callback_request(std::string_view request, std::string_view listener_address,
                                        std::string_view attempt_id) {
  const auto lines = lines_of(request);
  const auto tokens = tokens_of(lines.front());
  if (tokens.empty() || tokens[0] != "GET") {
    return {"405 Method Not Allowed", "This callback requires a browser redirect.", std::nullopt};
  }
  if (tokens.size() != 3 || (tokens[2] != "HTTP/1.1" && tokens[2] != "HTTP/1.0") || !tokens[1].starts_with('/') ||
      (tokens[1].size() > 1 && tokens[1].starts_with("//"))) {
    return {"400 Bad Request", std::string(kInvalidUrl), std::nullopt};
  }
  const std::string_view target = tokens[1];

  int hosts = 0;
  std::string_view host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // A colon at index 4 means a four-character name, the only length that can be "Host".
    if (colon != 4) continue;
    const auto name = lines[i].substr(0, 4);
    bool is_host = true;
    for (std::size_t k = 0; k < 4; ++k) {
      // Setting bit 0x20 lower-cases ASCII letters: 'H' is 0x48 and becomes 0x68, 'h'.
      const char c = static_cast<char>(name[k] | 0x20);
      if (c != "host"[k]) is_host = false;
    }
    if (!is_host) continue;
    ++hosts;
    host = trim(lines[i].substr(5));
  }
  if (hosts != 1 || host != listener_address) {
    return {"403 Forbidden", "This PayPal callback address is invalid.", std::nullopt};
  }

  auto url = net::Url::parse("http://" + std::string(host) + std::string(target));
  if (!url) return {"400 Bad Request", std::string(kInvalidUrl), std::nullopt};
  // A missing, blank or repeated state gives an empty optional, which also differs from the
  // attempt's ID. A browser's own request for "/favicon.ico" ends here with no event, and the
  // attempt goes on.
  if (query_param(*url, "state") != attempt_id) {
    return {"403 Forbidden", "This PayPal checkout session is invalid.", std::nullopt};
  }
  const std::string path = url->path();
  if (path == kReturnPath) {
    const auto token = query_param(*url, "token");
    // Parameter names are compared by case, so "payerid" would count as missing.
    const auto payer = query_param(*url, "PayerID");
    if (token && payer) {
      return {"200 OK", "You can close this window and continue in the launcher.",
              approved_event(attempt_id, *token, *payer)};
    }
    // The state has matched by now, so an incomplete return ends the attempt with an error instead
    // of waiting for another request.
    return {"400 Bad Request",
            "PayPal did not return the required checkout details. You can return to the launcher and try again.",
            error_event(attempt_id, "missing_parameters", "Missing PayPal token or payer ID.")};
  }
  if (path == kCancelPath) {
    return {"200 OK", "Your PayPal checkout was cancelled. You can return to the launcher.", cancelled_event(attempt_id)};
  }
  return {"404 Not Found", std::string(kInvalidUrl),
          error_event(attempt_id, "invalid_callback", "Unexpected PayPal callback path.")};
}

// The message goes into the HTML unchanged, so it has to be ready-made markup text;
// handle_callback_request supplies fixed sentences. The policy header blocks loading by default
// and allows inline styles, which the page's own style block needs.
std::string write_response(const CallbackOutcome& outcome) {
  const std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>Orvalinde Launcher</title><style>body{margin:0;"
      "min-height:100vh;display:grid;place-items:center;background:#121416;color:#e8e8e8;font-family:system-ui,"
      "sans-serif;text-align:center}main{max-width:28rem;padding:2rem}h1{font-size:1.75rem}p{line-height:1.6}"
      "</style></head><body><main><h1>Orvalinde Launcher</h1><p>" +
      outcome.message + "</p></main></body></html>";
  // Content-Length counts bytes, which is what size() returns, so the page may hold UTF-8 text.
  return "HTTP/1.1 " + outcome.status_line +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
         "frame-ancestors 'none'\r\n\r\n" +
         page;
}

}  // namespace launcher::paypal
