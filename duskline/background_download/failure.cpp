/*
 * Sorts a failed session by its error code: a cancelled one is published as idle and sets no hold,
 * any other gets a hold and a failed state. The result is read back from the product's state, so
 * the caller sees what is stored there after the update.
 */
#include "duskline/background_download/failure.hpp"

#include "duskline/background_download/pause.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/log.hpp"

namespace duskline::background_download {

std::optional<patch_state::BackgroundDownloadState> handle_module_download_failure(state::AppState& state,
                                                                                  const runtime::Clock& clock,
                                                                                  const runtime::Uuid& product_id,
                                                                                  errors::AgentError error) {
  const auto code = errors::error_code_for(error);
  if (code == errors::ErrorCode::Cancelled) {
    runtime::log::debug(kTarget, "background module download yielded");
    publish_idle_state(state, product_id);
  } else {
    const auto chain = error.alternate();
    runtime::log::warn(kTarget, "background module download failed: " + chain);
    // A failure at 100 s holds the product until 400 s; another at 450 s moves that to 750 s,
    // because insert_or_assign overwrites where a plain insert would keep the old time. The hold
    // is stored before the failed state is published.
    const auto until = clock.now() + kRetryHold;
    state.background.retry_after.with([&](auto& holds) { holds.insert_or_assign(product_id, until); });
    state.patch_state->set_background_state(
        product_id.bytes, patch_state::BackgroundDownloadState{patch_state::BackgroundDownloadStatus::Failed, std::nullopt,
                                                               errors::CodedError{code, chain, std::nullopt}});
  }
  return state.patch_state->snapshot(product_id.bytes).background;
}

}  // namespace duskline::background_download
