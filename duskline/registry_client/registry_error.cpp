/*
 * Turns a registry failure into the texts, code and event label that callers report. chain() joins
 * the contexts with either message() and the causes of an HTTP error or the sentence of a gate
 * refusal. code() and registry_error_kind() classify by flags as well as by category, so the order
 * of their tests decides the result.
 */
#include "duskline/registry_client/registry_error.hpp"

#include <fmt/format.h>

namespace duskline::registry_client {

namespace {

// An unlisted status gives an empty phrase, and message() then shows the number alone: 418 reads
// "HTTP status client error (418) for url (...)".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string RegistryHttpError::message() const {
  switch (category) {
    case HttpErrorCategory::Builder: return "builder error";
    case HttpErrorCategory::Request: return "error sending request";
    case HttpErrorCategory::Redirect: return "error following redirect";
    case HttpErrorCategory::Status: {
      // A missing status becomes 0, which is below 500 and so worded as a client error.
      const std::uint16_t s = status.value_or(0);
      const auto reason = reason_phrase(s);
      const std::string shown = reason.empty() ? std::to_string(s) : fmt::format("{} {}", s, reason);
      return fmt::format("HTTP status {} error ({}) for url ({})", s < 500 ? "client" : "server", shown, url);
    }
    case HttpErrorCategory::Body: return "request or response body error";
    case HttpErrorCategory::Decode: return "error decoding response body";
    case HttpErrorCategory::Other: break;
  }
  // Only Other gets here; a cancelled error of another category keeps that category's text, while
  // code() still answers "cancelled".
  return cancelled ? "request cancelled" : "registry request error";
}

std::vector<std::string> RegistryError::chain() const {
  // Contexts are stored innermost first, hence the reverse copy: adding "a" and then "b" yields
  // "b", "a", then the error.
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  if (const auto* h = http()) {
    out.push_back(h->message());
    out.insert(out.end(), h->causes.begin(), h->causes.end());
  } else {
    // The cause holds one of two types, so refusal() is set when http() is null. Either branch
    // adds a text, which to_string() needs for front().
    out.push_back(refusal()->message);
  }
  return out;
}

std::string RegistryError::code() const {
  // Testing the refusal first makes the http() dereference below valid.
  if (const auto* r = refusal()) return r->code;
  if (http()->cancelled) return "cancelled";
  return "registry_unavailable";
}

// Flags outrank the category, in this order: a Request error with both timeout and connect set is
// "timeout", and from_layer hides both.
std::string_view registry_error_kind(const RegistryHttpError& e) {
  if (e.from_layer) return "middleware";
  if (e.timeout) return "timeout";
  if (e.connect) return "connect";
  switch (e.category) {
    case HttpErrorCategory::Builder: return "builder";
    case HttpErrorCategory::Request: return "request";
    case HttpErrorCategory::Redirect: return "redirect";
    case HttpErrorCategory::Status: return "status";
    case HttpErrorCategory::Body: return "body";
    case HttpErrorCategory::Decode: return "decode";
    case HttpErrorCategory::Other: break;
  }
  return "other";
}

}  // namespace duskline::registry_client
