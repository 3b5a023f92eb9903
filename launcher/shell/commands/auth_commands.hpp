#pragma once
// The sign-in commands over the desktop shell: auth_login, auth_register,
// auth_refresh, auth_revoke, auth_reopen and auth_open_in_app, and the
// launcher's own sign-in window "authentication". Window work goes to the
// window thread; requests run on the blocking pool. Every object answered
// reaches the page with its keys sorted.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "launcher/auth/sign_in.hpp"
#include "launcher/shell/bridge/dispatcher.hpp"

namespace launcher::shell::commands {

inline constexpr std::string_view kAuthenticationLabel = "authentication";

boost::asio::awaitable<CommandResult> auth_sign_in(ShellApp& app, auth::SignInMode mode);
boost::asio::awaitable<CommandResult> auth_refresh(ShellApp& app, std::string refresh_token);
boost::asio::awaitable<CommandResult> auth_revoke(ShellApp& app, std::string access_token);
boost::asio::awaitable<CommandResult> auth_reopen(ShellApp& app);
// Shows the sign-in window (not loading it again) or creates it for the
// pending address: {"success": true}, or "error_fallback".
boost::asio::awaitable<CommandResult> auth_open_in_app(ShellApp& app);

}  // namespace launcher::shell::commands
