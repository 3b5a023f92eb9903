/*
 * Pauses or resumes one product's background downloads. Pausing is awaited while resuming is a
 * plain call; both take the snapshot afterwards, so the answer shows the state as it stands once
 * the call has returned.
 */
#include "duskline/api/handlers/background.hpp"

#include "duskline/api/handlers/product_state_response.hpp"
#include "duskline/background_download/pause.hpp"
#include "duskline/state/app_state.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> pause_background(RouteCall call, std::shared_ptr<state::AppState> state) {
  co_await background_download::pause(state, *call.product_id);
  co_return product_state_response(state->patch_state->snapshot(call.product_id->bytes));
}

boost::asio::awaitable<ApiResponse> resume_background(RouteCall call, std::shared_ptr<state::AppState> state) {
  background_download::resume(*state, *call.product_id);
  co_return product_state_response(state->patch_state->snapshot(call.product_id->bytes));
}

}  // namespace duskline::api::handlers
