/*
 * Sends one range request and describes both its outcome and any later body failure. The send
 * method builds default headers from the client options, adds the caller's headers, passes the
 * request to the transport, and then copies the usable response headers into the result. A failure
 * callback goes along with the request and shares two small values with the method, which fills
 * them once the response arrives. The static helpers format URLs, ranges and headers for the wire
 * or for the log, and use no client state.
 */
#include "patcher-download/http/range_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "http/header_value.hpp"
#include "http/transport.hpp"
#include "runtime/log.hpp"
#include "runtime/ascii.hpp"

namespace patcher_download {
namespace {
constexpr std::string_view kRangeClientTarget = "patcher_download::http::range_client";
using runtime::log::field;

using runtime::ascii::equals_ci;

// Accepts the token characters that HTTP allows in a field name, and rejects an empty name. The
// cast to unsigned char is needed because isalnum is undefined for negative values.
bool valid_header_name(std::string_view n) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

// Allows printable ASCII and tab. An empty value passes, since all_of is true for no characters.
bool visible_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t';
  });
}

// Accepts decimal digits with at most one leading plus sign, and gives nullopt for empty text,
// spaces, a minus sign or overflow.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. For 18446744073709551615 the last step has n =
    // 1844674407370955161 and d = 5, where the limit is that same number, so it passes. With a
    // last digit of 6 the limit drops by one and the value is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Gives fixed names for log fields and reports, so they don't vary with the platform's error
// texts. Zero means that no system error was recorded.
std::string_view errno_kind_name(int e) {
  switch (e) {
    case 0: return "none";
    case ECONNREFUSED: return "connection_refused";
    case ECONNRESET: return "connection_reset";
    case EHOSTUNREACH: return "host_unreachable";
    case ENETUNREACH: return "network_unreachable";
    case ECONNABORTED: return "connection_aborted";
    case ENOTCONN: return "not_connected";
    case EADDRINUSE: return "addr_in_use";
    case EADDRNOTAVAIL: return "addr_not_available";
    case ENETDOWN: return "network_down";
    case EPIPE: return "broken_pipe";
    case EAGAIN: return "would_block";
    case EINVAL: return "invalid_input";
    case ETIMEDOUT: return "timed_out";
    case EINTR: return "interrupted";
    case ENOMEM: return "out_of_memory";
    default: return "other";
  }
}
}  // namespace

std::string HttpRangeClient::log_url(std::string_view url) {
  // Credentials may sit in the user-info, the query or the fragment: none of
  // them is ever shown.
  if (CURLU* u = curl_url()) {
    std::string out;
    // The copy supplies the terminating null that a string_view doesn't promise, and it lives
    // until the call returns.
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
      // Passing null clears a part in the libcurl handle, so the URL read back below is put
      // together without it.
      curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
      curl_url_set(u, CURLUPART_USER, nullptr, 0);
      curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
      char* host = nullptr;
      // libcurl allocates the returned strings, so each is copied before curl_free. The host is
      // lower-cased so that one endpoint is logged in one spelling.
      if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        const std::string lowered = runtime::ascii::lower(host);
        curl_free(host);
        curl_url_set(u, CURLUPART_HOST, lowered.c_str(), 0);
      }
      char* text = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        out = text;
        curl_free(text);
        curl_url_cleanup(u);
        return out;
      }
    }
    curl_url_cleanup(u);
  }
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// Joins the ranges in the order given, without sorting or merging: 0-99 and 200-299 become
// "bytes=0-99,200-299". An empty list gives nullopt, which makes the send method leave out the
// Range header.
std::optional<std::string> HttpRangeClient::range_header_value(const std::vector<ByteRange>& ranges) {
  if (ranges.empty()) return std::nullopt;
  std::string out = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}-{}", ranges[i].start, ranges[i].end);
  }
  return out;
}

std::string HttpRangeClient::summarize_response_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  static constexpr std::string_view kNames[] = {"content-type", "content-length", "content-encoding", "transfer-encoding",
                                                "content-range", "server", "via", "cf-ray", "cf-cache-status", "x-cache",
                                                "x-cache-remote", "x-served-by", "x-wr-diag"};
  std::string out;
  for (auto name : kNames) {
    // Takes the first header that matches, whatever its case. The output follows the order of
    // kNames, not the order of arrival.
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return equals_ci(h.first, name); });
    if (it == headers.end()) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}={}", name, it->second);
  }
  return out.empty() ? "none" : out;
}

// Returns a response for whatever status the server sent, so the caller has to check it. Bad
// header names and bad configured values fail before anything is sent. With no ranges the request
// goes out without the Range and Accept headers set here.
std::expected<HttpRangeResponse, SendFailure> HttpRangeClient::send_range_request(HttpRangeRequest request,
                                                                                  const SendOptions& options) const {
  const auto url = log_url(request.url);
  const auto request_id = request.request_id.value_or(0);
  const auto range_value = range_header_value(request.ranges);
  const auto range_count = request.ranges.size();
  // Wraps local and transport errors alike as HttpRequest, so callers see one variant for a
  // request that got no response.
  auto fail = [](std::string text) {
    return std::unexpected(SendFailure{SendFailure::Kind::Error, DownloadError::HttpRequest{std::move(text)}});
  };
  // Lets a caller's header replace a default. The check ignores case, as HTTP field names do, and
  // it must come before each default is added because the caller's list is appended later.
  auto caller_has = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& h) { return equals_ci(h.first, name); });
  };

  http_client::TransportRequest out;
  out.url = request.url;
  out.method = request.method;
  if (range_value) {
    out.headers.emplace_back("range", *range_value);
    // One range is normally answered with the bare bytes, while several come back as multipart
    // parts, so the accepted type follows the count.
    out.headers.emplace_back("accept", range_count == 1 ? "application/octet-stream" : "multipart/byteranges");
  }
  if (options_.send_pragma_diagnostics && !caller_has("pragma"))
    out.headers.emplace_back("pragma", "akamai-x-get-request-id, akamai-x-cache-on");
  if (options_.send_wr_diagnostics && !caller_has("x-wr-diag")) out.headers.emplace_back("x-wr-diag", "host,modes,intstatus");
  if (options_.accept_encoding && !caller_has("accept-encoding")) {
    if (!http_client::valid_header_value(*options_.accept_encoding)) return fail("invalid Accept-Encoding header value");
    out.headers.emplace_back("accept-encoding", *options_.accept_encoding);
  }
  // The user agent travels in its own field of the transport request, not in the header list. If
  // none is set here or by the caller, the field stays as the transport defines it.
  if (options_.user_agent && !caller_has("user-agent")) {
    if (!http_client::valid_header_value(*options_.user_agent)) return fail("invalid User-Agent header value");
    out.user_agent = options_.user_agent;
  }
  runtime::log::trace(kRangeClientTarget, "Sending range request",
                      {field("url", url), field("range_count", range_count), field("has_range_header", range_value.has_value())});
  for (const auto& [name, value] : request.headers) {
    // A bad name fails the whole request, whereas a bad value on the next line only drops that one
    // header.
    if (!valid_header_name(name)) return fail(fmt::format("invalid HTTP header name \"{}\"", name));
    if (!http_client::valid_header_value(value)) continue;
    // Moved to the dedicated field so that the agent isn't also added as an ordinary header. If
    // the caller gives several, the last valid one stays.
    if (equals_ci(name, "user-agent")) {
      out.user_agent = value;
      continue;
    }
    out.headers.emplace_back(name, value);
  }

  // Filled once the response is known; read by body failures.
  auto summary = std::make_shared<std::string>("none");
  // Shared ownership lets the callback see values written after it was created, and keeps them
  // alive once this method has returned. Until then a report shows status 0 and headers "none".
  auto status_seen = std::make_shared<std::uint16_t>(0);
  // Captures by value, because the body may be read long after the locals here are gone. It logs
  // the failure and returns an error with nearly the same details as text.
  out.report_failure = [=](int code, const std::string& text, int os_errno) {
    const bool decode = code == CURLE_BAD_CONTENT_ENCODING;
    // Either source can signal a timeout. If libcurl reports one while os_errno is 0, the report
    // reads timeout=true with io_error_kind=none, since the kind comes from errno alone.
    const bool timeout = code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
    const auto kind = errno_kind_name(os_errno);
    const std::string chain = os_errno ? std::string(std::strerror(os_errno)) : std::string("none");
    const std::string error = curl_easy_strerror(static_cast<CURLcode>(code));
    runtime::log::warn(kRangeClientTarget, "HTTP body read failed",
                       {field("request_id", request_id), field("url", url), field("range_count", range_count),
                        field("range_header", range_value.value_or("none")), field("status", *status_seen),
                        field("decode", decode), field("timeout", timeout), field("io_error_kind", kind),
                        field("response_headers", *summary), field("error", error), field("error_debug", text),
                        field("error_chain", chain)});
    const auto report = fmt::format(
        "{} (request_id={}, url={}, range_count={}, status={}, decode={}, timeout={}, io_error_kind={}, headers={}, "
        "chain={})",
        error, request_id, url, range_count, *status_seen, decode, timeout, kind, *summary, chain);
    // The kind is Other even for a timeout, so the cause can be read only from the text.
    return BodyStreamError{runtime::IoError::custom(runtime::IoErrorKind::Other, report), true};
  };

  auto sent = transport_->send(out, options);
  if (!sent) {
    // Cancellation and header timeout keep their own kinds so that callers can tell them from
    // errors. The error field then holds its default, Cancelled, in both cases, so read kind first
    // and use error only for Kind::Error.
    if (sent.error().kind != http_client::SendFailure::Kind::Error)
      return std::unexpected(SendFailure{sent.error().kind == http_client::SendFailure::Kind::Cancelled
                                             ? SendFailure::Kind::Cancelled
                                             : SendFailure::Kind::HeaderTimeout});
    return fail(std::move(sent.error().message));
  }
  HttpRangeResponse response;
  response.status = sent->status;
  // Values with control or non-ASCII bytes are dropped here, so they reach neither the caller nor
  // the summary. The raw count can thus be higher than the logged header_count.
  for (auto& [name, value] : sent->raw_headers)
    if (visible_text(value)) response.headers.emplace_back(name, value);
  // The exact comparison relies on names that are already lower-case. The first content type wins,
  // and so does the first length that parses: after an unreadable content-length, a later one is
  // still tried.
  for (const auto& [name, value] : response.headers) {
    if (name == "content-type" && !response.content_type) response.content_type = value;
    if (name == "content-length" && !response.content_length) response.content_length = parse_length(value);
  }
  *summary = summarize_response_headers(response.headers);
  *status_seen = response.status;
  // Hands the body over to the caller unread; failures while reading it are described by the
  // callback set above.
  response.body = std::move(sent->body);
  runtime::log::debug(kRangeClientTarget, "Received range response",
                      {field("url", url), field("status", response.status),
                       field("content_length", response.content_length ? fmt::format("{}", *response.content_length) : "none"),
                       field("content_type", response.content_type.value_or("none")),
                       field("header_count", response.headers.size())});
  return response;
}

}  // namespace patcher_download
