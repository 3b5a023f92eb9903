/*
 * Turns a product's status into permission or a refusal. The refusal is a returned value, so a
 * caller has to test it before starting its own work; passing reserves nothing for later.
 */
#include "duskline/api/handlers/operation_guard.hpp"

namespace duskline::api::handlers {

std::expected<void, errors::CodedError> ensure_no_operation_in_progress(const patch_state::PatchStateManager& states,
                                                                        const patch_state::ProductId& product) {
  if (patch_state::is_active(states.snapshot(product).state))
    return std::unexpected(errors::CodedError{errors::ErrorCode::PatcherBusy,
                                              "cannot modify product while an operation is in progress", std::nullopt});
  return {};
}

}  // namespace duskline::api::handlers
