#pragma once
// What the end of a failed background session leaves behind. A session that
// gave way to user work or a pause (the code cancelled) only explains why it
// is idle, and may start again at the next pass. Any other failure is
// logged, shown as the product's failed background state (the error's code,
// its whole chain as the message) and holds the product back for five
// minutes of the background clock; a later failure sets a new hold from its
// own time. The hold lives in memory only.

#include <chrono>
#include <optional>

#include "duskline/errors/agent_error.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::background_download {

inline constexpr std::chrono::seconds kRetryHold{300};

// The product's background state afterwards (none without a state cell).
std::optional<patch_state::BackgroundDownloadState> handle_module_download_failure(state::AppState& state,
                                                                                  const runtime::Clock& clock,
                                                                                  const runtime::Uuid& product_id,
                                                                                  errors::AgentError error);

}  // namespace duskline::background_download
