#pragma once
// The game's arguments as the log shows them: the value of a sensitive
// option (a password or a token) is replaced by "<redacted>", whether it is
// joined to its name by "=" or ":" or follows it as the next argument. The
// list keeps its length; nothing else changes.

#include <string>
#include <string_view>
#include <vector>

namespace duskline::game_launcher {

inline constexpr std::string_view kRedacted = "<redacted>";

// pwd, pass, token, passwd, password, auth-token, auth_token,
// session-token, session_token: whole names, ASCII case ignored.
bool is_sensitive_arg_name(std::string_view name);

std::vector<std::string> redact_launch_args(const std::vector<std::string>& args);

}  // namespace duskline::game_launcher
