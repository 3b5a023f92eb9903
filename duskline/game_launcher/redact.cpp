/*
 * Masks secrets in a launch argument list in one pass: a flag carries from a bare option name to
 * the argument after it, and the same name check serves joined and separate values.
 */
#include "duskline/game_launcher/redact.hpp"

#include <array>

#include "runtime/ascii.hpp"

namespace duskline::game_launcher {

bool is_sensitive_arg_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "pwd", "pass", "token", "passwd", "password", "auth-token", "auth_token", "session-token", "session_token"};
  for (auto known : kNames)
    if (runtime::ascii::equals_ci(name, known)) return true;
  return false;
}

std::vector<std::string> redact_launch_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool value_next = false;
  for (const auto& arg : args) {
    if (value_next) {
      out.emplace_back(kRedacted);
      value_next = false;
      continue;
    }
    const std::string_view text = arg;
    // For "--token=abc" the prefix is "--" and the body "token=abc", so the output is
    // "--token=<redacted>". An argument of dashes alone has an empty body and is copied as it is.
    const auto body_at = text.find_first_not_of("-/");
    const auto prefix = text.substr(0, body_at == std::string_view::npos ? text.size() : body_at);
    const auto body = text.substr(prefix.size());
    bool replaced = false;
    // Both joiners are tried because the first may sit inside the value: "token:a=b" fails at "="
    // with the name "token:a", then matches at ":".
    for (char joiner : {'=', ':'}) {
      const auto at = body.find(joiner);
      if (at == std::string_view::npos || !is_sensitive_arg_name(body.substr(0, at))) continue;
      out.push_back(std::string(prefix) + std::string(body.substr(0, at)) + joiner + std::string(kRedacted));
      replaced = true;
      break;
    }
    if (replaced) continue;
    if (!body.empty() && is_sensitive_arg_name(body)) value_next = true;
    out.push_back(arg);
  }
  return out;
}

}  // namespace duskline::game_launcher
