#pragma once
// The browser's request to the sign-in's loopback address, decided: the
// authorization code, or the error code the sign-in ends with, and the page
// the browser gets (none when the request could not be read).

#include <expected>
#include <string>
#include <string_view>

namespace launcher::auth {

inline constexpr std::string_view kErrorNetwork = "error_network";
inline constexpr std::string_view kErrorFallback = "error_fallback";
inline constexpr std::string_view kErrorTimeout = "error_timeout";
inline constexpr std::string_view kErrorInvalidToken = "error_invalid_token";
inline constexpr std::string_view kErrorRefreshRejected = "error_refresh_rejected";

inline constexpr std::string_view kCallbackPath = "/callback";

// The authorization code, or an error code.
using CallbackResult = std::expected<std::string, std::string>;

enum class CallbackPage { None, Success, Failure };

struct CallbackOutcome {
  CallbackResult result;
  CallbackPage page = CallbackPage::None;
};

// `request` is what the connection sent (its first line decides; the
// method is not looked at).
CallbackOutcome handle_callback_request(std::string_view request, std::string_view expected_path,
                                        std::string_view expected_state);

// The whole HTTP response of the success or failure page.
std::string callback_response(bool success);

}  // namespace launcher::auth
