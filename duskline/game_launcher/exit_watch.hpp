#pragma once
// The watch over a game the agent started: it waits for the game's end on
// the io_context (the pidfd turns readable at exit, so no thread is held for
// the hours a game runs), reaps it, logs "game process exited", clears the
// product's game_running (game_ready stays) and wakes the background
// supervisor once. Nothing cancels it and nobody waits for it; when the
// agent ends first the game runs on unwatched.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "platform/process/child_process.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::game_launcher {

boost::asio::awaitable<void> watch_game_exit(std::shared_ptr<state::AppState> state, platform::process::Child game,
                                             runtime::Uuid product_id);

}  // namespace duskline::game_launcher
