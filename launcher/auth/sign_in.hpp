#pragma once
// The sign-in (and registration): PKCE with S256 through the system
// browser, or the launcher's own window when no browser opens, a loopback
// listener for the redirect, then the code exchange with the device
// identity. The token answer goes to the caller as parsed; nothing of it is
// kept or logged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "launcher/auth/auth_settings.hpp"
#include "launcher/auth/pending_sign_in.hpp"
#include "launcher/auth/token_requests.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::auth {

// What the sign-in needs of the desktop shell. Called from the runtime's
// threads; the shell moves window work to its own thread.
class SignInShell {
 public:
  virtual ~SignInShell() = default;
  // One progress text as the event auth:status to the launcher's pages.
  virtual void status(std::string_view text) = 0;
  virtual std::expected<void, std::string> open_browser(const std::string& url) = 0;
  // Shows the pending address in the launcher's own window: nothing, or
  // the error code.
  virtual boost::asio::awaitable<std::expected<void, std::string>> open_in_app() = 0;
  // Asks the launcher's sign-in window to close, when there is one.
  virtual void close_in_app() = 0;
  virtual std::optional<std::string> device_identity() = 0;
};

enum class SignInMode { Login, Register };

boost::asio::awaitable<TokenAnswer> sign_in(const AuthConfig& config, PendingSignIn& pending, SignInShell& shell,
                                            runtime::BlockingPool& pool, SignInMode mode);

// Runs one blocking request on the pool; "error_network" when it could not run.
boost::asio::awaitable<TokenAnswer> off_runtime(runtime::BlockingPool& pool, std::function<TokenAnswer()> request);

}  // namespace launcher::auth
