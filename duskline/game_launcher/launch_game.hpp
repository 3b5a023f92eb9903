#pragma once
// launch_game: the game's command from the install root and the registry's
// product detail, the executable check, and the detached start.
//
// The command: the executable is the root joined with the detail's
// entry_point, the working directory the root joined with its
// working_directory (the root itself when that is empty). Both must be safe
// relative paths (safe_path.hpp): registry text never starts a program or
// picks a folder outside the install root. The arguments are the detail's
// launch_args, then, for the Editor profile only, the project file
// <root>/ProjectBundle/Orvalinde.uproject (or DED_Uvodud.uproject when only
// that one is a regular file there), then the caller's extra arguments;
// nothing is added, dropped, trimmed or merged.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "platform/file_system/file_system.hpp"
#include "platform/process/child_process.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::game_launcher {

struct GameCommand {
  std::filesystem::path executable;
  std::filesystem::path working_directory;
  std::vector<std::string> args;
};

// Errors (coded, invalid_request): "product <id> has no entry_point
// configured", "product <id> has an entry_point outside the install root",
// "product <id> has a working_directory outside the install root".
errors::AgentResult<GameCommand> build_game_command(platform::FileSystem& fs, const std::filesystem::path& root,
                                                    const registry_client::ProductDetail& detail,
                                                    std::vector<std::string> extra_args);

// Install lookup (product_not_installed "install metadata missing for
// product <id>"), the detail ("fetching product detail for launch"), the
// command, the executable check (GameLaunchError, or "checking game
// executable <path>"), INFO "launching game" with the arguments redacted,
// and the start (a vanished executable is MissingExecutable, any other
// failure "spawning <executable>").
boost::asio::awaitable<errors::AgentResult<platform::process::Child>> launch_game(
    std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool, platform::FileSystem& fs, runtime::Uuid product_id,
    std::vector<std::string> extra_args);

}  // namespace duskline::game_launcher
