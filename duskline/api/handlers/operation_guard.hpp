#pragma once
// The guard of every route that changes what a product's install is
// (install, module selection): refused while one of the product's
// foreground operations runs. It reads the product's state once; nothing is
// held across the route's work.

#include <expected>

#include "duskline/errors/coded_error.hpp"
#include "duskline/patch_state/manager.hpp"

namespace duskline::api::handlers {

// patcher_busy "cannot modify product while an operation is in progress"
// (no context) while the product's status is active; a product without
// state counts as out of date.
std::expected<void, errors::CodedError> ensure_no_operation_in_progress(const patch_state::PatchStateManager& states,
                                                                        const patch_state::ProductId& product);

}  // namespace duskline::api::handlers
