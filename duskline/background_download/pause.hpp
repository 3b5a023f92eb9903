#pragma once
// The player's pause and resume of a product's background downloads. A
// paused product stays in the paused set (memory only) until it is
// resumed; the background sessions skip it. Pausing preempts a background
// download of this product that holds the worker and waits until it has
// yielded; a background download of another product is left alone.
// Resuming wakes the supervisor once, so the next session starts without
// waiting for its period.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::background_download {

inline constexpr std::string_view kTarget = "duskline::background_download";

// The product's background part recomputed while it is idle: paused when
// the product is in the paused set, waiting_for_exit when its content waits
// for the game to end, waiting otherwise; its progress kept, its error
// cleared; published (a part without progress is made when it has none).
void publish_idle_state(state::AppState& state, const runtime::Uuid& product_id);

// Whether the player paused the product's background downloads.
bool is_paused(state::AppState& state, const runtime::Uuid& product_id);

boost::asio::awaitable<void> pause(std::shared_ptr<state::AppState> state, runtime::Uuid product_id);
void resume(state::AppState& state, const runtime::Uuid& product_id);

}  // namespace duskline::background_download
