#pragma once
// Errors of the registry calls.
//
// RegistryHttpError: the HTTP client's error, one of six categories with the
// fixed texts "builder error", "error sending request", "error following
// redirect", "HTTP status client error (404 Not Found) for url (...)" /
// "HTTP status server error (...)", "request or response body error" and
// "error decoding response body"; it records whether the transfer timed out
// or failed to connect, and whether a request layer (not the transfer)
// raised it. Its causes (the transport's text, the JSON reader's message)
// follow it in the chain.
//
// RegistryError: context layers over either that HTTP error or a refusal of
// the token gate (a code and its sentence). chain() lists the texts,
// outermost first; code() is the agent's snake-case code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace duskline::registry_client {

enum class HttpErrorCategory : std::uint8_t { Builder, Request, Redirect, Status, Body, Decode, Other };

struct RegistryHttpError {
  HttpErrorCategory category = HttpErrorCategory::Other;
  bool timeout = false;
  bool connect = false;
  bool from_layer = false;
  bool cancelled = false;
  std::optional<std::uint16_t> status;
  std::string url;
  std::vector<std::string> causes;  // outermost first

  std::string message() const;
};

// The refusal of the token gate, returned unchanged by every call.
struct GateRefusal {
  std::string code;  // "auth_required" or "registry_unavailable"
  std::string message;
};

class RegistryError {
 public:
  RegistryError(RegistryHttpError e) : cause_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  RegistryError(GateRefusal e) : cause_(std::move(e)) {}        // NOLINT(google-explicit-constructor)

  RegistryError with_context(std::string context) && {
    contexts_.push_back(std::move(context));
    return std::move(*this);
  }

  const RegistryHttpError* http() const { return std::get_if<RegistryHttpError>(&cause_); }
  const GateRefusal* refusal() const { return std::get_if<GateRefusal>(&cause_); }
  // Outermost context first, then the error, then its causes.
  std::vector<std::string> chain() const;
  // The display form: the outermost layer.
  std::string to_string() const { return chain().front(); }
  // "auth_required" / "registry_unavailable" for a refusal; a cancelled call
  // is "cancelled"; every other failure of the registry "registry_unavailable".
  std::string code() const;

 private:
  std::vector<std::string> contexts_;  // innermost first
  std::variant<RegistryHttpError, GateRefusal> cause_;
};

// The short label of the failure events: "middleware", "timeout",
// "connect", then by category ("builder", "request", "redirect", "status",
// "body", "decode"), else "other".
std::string_view registry_error_kind(const RegistryHttpError& error);

}  // namespace duskline::registry_client
