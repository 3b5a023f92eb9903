/*
 * Keeps the player's pause choice and turns it into the background state that is published for a
 * product. pause puts the product into the paused set, preempts its running download and then
 * publishes; resume takes it out, publishes and wakes the supervisor. Both leave the choice of
 * state to publish_idle_state, which reads the sets afresh, so a set has to be changed before it
 * is called.
 */
#include "duskline/background_download/pause.hpp"

#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/log.hpp"

namespace duskline::background_download {

namespace lg = runtime::log;
using patch_state::BackgroundDownloadStatus;

void publish_idle_state(state::AppState& state, const runtime::Uuid& product_id) {
  const bool paused = state.background.paused.with([&](auto& set) { return set.contains(product_id); });
  const bool waiting_for_exit = state.background.awaiting_game_exit.with([&](auto& set) { return set.contains(product_id); });
  auto part = state.patch_state->snapshot(product_id.bytes).background.value_or(patch_state::BackgroundDownloadState{});
  // Paused wins when the product is in both sets. resume leaves awaiting_game_exit alone, so such
  // a product then goes from Paused to WaitingForExit, not to Waiting.
  part.state = paused ? BackgroundDownloadStatus::Paused
                      : (waiting_for_exit ? BackgroundDownloadStatus::WaitingForExit : BackgroundDownloadStatus::Waiting);
  part.error.reset();
  state.patch_state->set_background_state(product_id.bytes, std::move(part));
}

bool is_paused(state::AppState& state, const runtime::Uuid& product_id) {
  return state.background.paused.with([&](auto& set) { return set.contains(product_id); });
}

boost::asio::awaitable<void> pause(std::shared_ptr<state::AppState> state, runtime::Uuid product_id) {
  {
    lg::Span span(lg::Level::Info, kTarget, "pause", {lg::Field("product_id", product_id.to_string())});
    // Inserted before the preemption, so that a session still preparing its patch finds the
    // product paused when it checks is_paused and does not start the download.
    state->background.paused.with([&](auto& set) { return set.insert(product_id); });
  }
  const auto current = state->patcher_worker.current_operation();
  if (current && current->kind == patcher_worker::WorkerOperationKind::BackgroundDownload &&
      current->product_id == product_id.bytes)
    co_await patcher_worker::preempt_and_wait(state->patcher_worker);
  // Taken after the wait, so it shows what the preempted download left behind.
  const auto snapshot = state->patch_state->snapshot(product_id.bytes);
  const bool incomplete = snapshot.background && snapshot.background->state != BackgroundDownloadStatus::Complete;
  // With no open pass, a product that has no background part, or a Complete one, is left as it is;
  // publishing would show Paused where nothing is left to download.
  if (incomplete || state->patch_state->download_pass_snapshot(product_id.bytes)) publish_idle_state(*state, product_id);
}

void resume(state::AppState& state, const runtime::Uuid& product_id) {
  lg::Span span(lg::Level::Info, kTarget, "resume", {lg::Field("product_id", product_id.to_string())});
  const bool was_paused = state.background.paused.with([&](auto& set) { return set.erase(product_id) > 0; });
  if (!was_paused) return;
  const auto snapshot = state.patch_state->snapshot(product_id.bytes);
  // The product is already out of the set here; otherwise Paused would be published again. A part
  // in another state, such as Complete, is not touched.
  if (snapshot.background && snapshot.background->state == BackgroundDownloadStatus::Paused) publish_idle_state(state, product_id);
  state.background.wake.notify_one();
}

}  // namespace duskline::background_download
