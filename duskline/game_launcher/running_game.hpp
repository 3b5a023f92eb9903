#pragma once
// Whether a product's game runs: its executable resolved from the install
// (the root in the installs file, the entry point of the registry's product
// detail) and looked for among the running processes by executable path.
// is_game_running marks a game found this way in the product's state and
// never clears the flag; sync_game_running, run by each open state socket
// every few seconds, also notices a game that has ended outside the agent.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::game_launcher {

inline constexpr std::string_view kTarget = "duskline::game_launcher";

// <install root>/<entry point> (the root itself for an empty one). Errors:
// product_not_installed "product <id> is not installed"; invalid_request
// "product <id> has an entry_point outside the install root" for one that is
// not a safe relative path; the install lookup's and the detail read's own.
boost::asio::awaitable<errors::AgentResult<std::filesystem::path>> resolve_game_executable(
    std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool, runtime::Uuid product_id);

// Scans the running processes (blocking) for one whose executable is `exe`
// (canonical when it can be, ASCII case ignored); the first found wins.
// Unreadable process list: WARN "cannot query running processes", none.
std::optional<pid_t> find_running_game(const std::filesystem::path& exe, const std::filesystem::path& proc = "/proc");

// True at once when the state says the game runs; else a scan, and a game
// found is marked (game_running true, game_ready false) in the product's
// state when it has one. Never fails: what cannot be resolved or scanned
// reads as not running.
boost::asio::awaitable<bool> is_game_running(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                             runtime::Uuid product_id);

// Brings game_running in line with the processes: INFO "detected externally
// launched game" (pid) and the flag set, or INFO "externally launched game
// has exited" and the flag cleared (game_ready kept). A product whose
// executable cannot be resolved is left alone.
boost::asio::awaitable<void> sync_game_running(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                               runtime::Uuid product_id);

}  // namespace duskline::game_launcher
