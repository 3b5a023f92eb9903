#pragma once
// The product state document: the one JSON text of a ProductState, used by
// the state route, the patch answer, the state WebSocket's frames and the
// launch answer, so all of them send the same bytes for the same state.
// Compact, keys in a fixed order, absent parts left out (never null, except
// a progress number that is not finite), "game_ready" and "game_running"
// only when true; an error is {"code","message","context"?}.

#include <string>
#include <string_view>

#include "duskline/patch_state/product_state.hpp"

namespace duskline::api {

std::string_view background_status_json_name(patch_state::BackgroundDownloadStatus status);

// Appends the document to `out`.
void serialize(const patch_state::ProductState& state, std::string& out);
std::string product_state_json(const patch_state::ProductState& state);

}  // namespace duskline::api
