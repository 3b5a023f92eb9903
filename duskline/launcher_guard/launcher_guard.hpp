#pragma once
// The launcher guard ties the agent's life to the launcher process named on
// the command line. It checks the token and the process's image name once,
// then holds the process by a pidfd and ends the agent when it is gone.
// Every way out of the guard ends the process (after 250 ms), without any
// orderly shutdown.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "platform/process_lookup.hpp"

namespace duskline::launcher_guard {

// "orvalinde launcher", optionally with the lower-case ".exe", compared ASCII
// case-insensitively; nothing added or changed.
bool is_launcher_image_name(std::string_view name);

// The outcome of the initial checks: an exit status, or the launcher held.
struct ExitWith {
  int status;
};
using InitialCheck = std::variant<ExitWith, platform::ProcessHandle>;

// Looks a process up by its id: the platform's lookup, or a test's stand-in.
using ProcessOpener = std::expected<std::optional<platform::FoundProcess>, runtime::IoError> (*)(std::uint32_t pid);

// Token, process lookup and name check, with their events.
InitialCheck initial_checks(std::uint32_t launcher_pid, const std::string& token,
                            ProcessOpener open_process = platform::open_process);

// The guard task: initial checks, then waits for the launcher's end. Ends the
// process; never returns normally.
boost::asio::awaitable<void> watch_launcher(std::uint32_t launcher_pid, std::string token);

// Blocks the calling thread 250 ms, then ends the process with `status`.
[[noreturn]] void exit_after_delay(int status);

}  // namespace duskline::launcher_guard
