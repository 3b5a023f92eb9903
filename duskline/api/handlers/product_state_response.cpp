/*
 * Appends the state's JSON document to a fresh string and moves that string into a 200 answer,
 * uncopied.
 */
#include "duskline/api/handlers/product_state_response.hpp"

#include "duskline/api/product_state_document.hpp"

namespace duskline::api::handlers {

ApiResponse product_state_response(const patch_state::ProductState& state) {
  std::string body;
  body.reserve(128);
  serialize(state, body);
  return ApiResponse{200, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

}  // namespace duskline::api::handlers
