#pragma once
// One browser request to a checkout's loopback listener, decided: the
// status line and message of the page it gets, and the checkout event when
// the request ends the attempt. Pure: the listener feeds it the text it
// read and writes the response bytes.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/net/url.hpp"

namespace launcher::paypal {

inline constexpr std::string_view kReturnPath = "/checkout/return";
inline constexpr std::string_view kCancelPath = "/checkout/cancel";

// The payload of paypal:checkout, keys in the page's order:
// {"kind": "approved", "attemptId", "orderId", "payerId"},
// {"kind": "cancelled", "attemptId"},
// {"kind": "error", "attemptId", "errorCode", "detail"}.
using CheckoutEvent = nlohmann::ordered_json;

CheckoutEvent approved_event(std::string_view attempt_id, std::string_view order_id, std::string_view payer_id);
CheckoutEvent cancelled_event(std::string_view attempt_id);
// `error_code`: "invalid_callback", "missing_parameters" or "server_error".
CheckoutEvent error_event(std::string_view attempt_id, std::string_view error_code, std::string_view detail);

struct CallbackOutcome {
  std::string status_line;  // "200 OK"
  std::string message;
  std::optional<CheckoutEvent> event;
};

// `listener_address` is "127.0.0.1:<port>", the only Host accepted.
CallbackOutcome handle_callback_request(std::string_view request, std::string_view listener_address,
                                        std::string_view attempt_id);

// The decoded value of the query parameter `name` (case matters); nothing
// when it is missing, blank, or given more than once.
std::optional<std::string> query_param(const net::Url& url, std::string_view name);

// The whole HTTP response of `outcome`.
std::string write_response(const CallbackOutcome& outcome);

}  // namespace launcher::paypal
