#pragma once
// The answer of every route that shows a product's state: 200 with the
// product state document (application/json).

#include "duskline/api/router.hpp"
#include "duskline/patch_state/product_state.hpp"

namespace duskline::api::handlers {

ApiResponse product_state_response(const patch_state::ProductState& state);

}  // namespace duskline::api::handlers
