#pragma once
// Lifetime-guard mode: a copy of the launcher started with exactly one
// argument, --duskline-lifetime-guard, reads its standard input until the end
// and exits 0 (1 on a read error). The launcher holds the pipe's other end, so
// however the launcher ends, the guard ends, and the agent, which watches the
// guard's process, follows.

#include <optional>
#include <span>
#include <string>

namespace launcher::services {

inline constexpr std::string_view kLifetimeGuardFlag = "--duskline-lifetime-guard";

// The exit code when `args` (argv[0] included) ask for guard mode, nothing
// otherwise. Reads `input_fd` until its end.
std::optional<int> run_lifetime_guard(std::span<const std::string> args, int input_fd = 0);

}  // namespace launcher::services
