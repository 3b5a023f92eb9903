/*
 * Looks over the installed products in turn and starts a download session for the first one whose
 * conditions allow it. supervise() is the timed loop around poll(), which reads the install roots
 * and hands each product's marker to visit(). visit() compares the manifest state with the stored
 * record, tidies the published state and then goes through its gates in order. The retry holds,
 * the game-exit set and the wake signal live in AppState, so they carry over from one pass to the
 * next.
 */
#include "duskline/background_download/supervisor.hpp"

#include <algorithm>
#include <set>

#include "duskline/background_download/pause.hpp"
#include "duskline/background_download/store.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/log.hpp"

namespace duskline::background_download {

namespace lg = runtime::log;
using patch_state::BackgroundDownloadStatus;

// Modules that are not background ones, or have no active manifest, are skipped, so a product
// without such modules has nothing pending. A module counts when the record lacks it or holds it
// at another manifest: with an empty record, each background module that has an active manifest is
// pending.
bool has_pending_background_work(const registry_client::ProductManifestState& manifest_state,
                                 const BackgroundRecord& record) {
  return std::ranges::any_of(manifest_state.modules, [&](const registry_client::ProductManifestModule& module) {
    if (!module.background || !module.active_manifest_id) return false;
    auto it = std::ranges::find(record.modules, module.module_id, &BackgroundModuleRecord::module_id);
    return it == record.modules.end() || it->manifest_id != module.active_manifest_id;
  });
}

namespace {

// An unusable slug, a failed load and an absent record all give the same empty record. The caller
// then sees the background modules as not yet downloaded instead of failing the pass.
boost::asio::awaitable<BackgroundRecord> load_record_or_empty(state::AppState& state, Environment& environment,
                                                              std::string_view product_slug) {
  auto path = store::record_path(state.data_root, product_slug);
  if (!path) co_return BackgroundRecord{};
  auto loaded = co_await store::load(environment.pool(), std::move(*path));
  if (!loaded || !*loaded) co_return BackgroundRecord{};
  co_return std::move(**loaded);
}

// False while the product's retry hold lasts; an expired hold is dropped.
bool retry_hold_over(state::AppState& state, const runtime::Uuid& product_id, std::chrono::nanoseconds now) {
  // Lookup and removal happen in one access to the map. The comparison is strict, so a hold ending
  // exactly at `now` is already over.
  return state.background.retry_after.with([&](auto& holds) {
    auto it = holds.find(product_id);
    if (it == holds.end()) return true;
    if (now < it->second) return false;
    holds.erase(it);
    return true;
  });
}

// False while the product waits for its game to exit and the game runs;
// once it has exited the product no longer waits.
boost::asio::awaitable<bool> game_exit_wait_over(state::AppState& state, Environment& environment,
                                                 const runtime::Uuid& product_id) {
  // The flag is read in an access of its own because the plain lambda cannot co_await the game
  // query; the entry is removed in a second access once the answer is in.
  const bool waiting = state.background.awaiting_game_exit.with([&](auto& set) { return set.contains(product_id); });
  if (!waiting) co_return true;
  // The product stays in the set while its game runs, so a later pass asks again.
  if (co_await environment.is_game_running(product_id)) co_return false;
  state.background.awaiting_game_exit.with([&](auto& set) { return set.erase(product_id); });
  co_return true;
}

// The pass's work for one product; true when a session ran (the pass ends).
boost::asio::awaitable<bool> visit(state::AppState& state, Environment& environment,
                                   const install_metadata::InstallMetadata& metadata) {
  const auto& product_id = metadata.product_id;
  auto& manager = *state.patch_state;
  if (!manager.find_channel(product_id.bytes)) co_return false;
  const auto record = co_await load_record_or_empty(state, environment, metadata.product_slug);
  auto manifest_state = co_await environment.manifest_state(product_id);
  // Without a manifest state nothing can be judged pending or done, so the published background
  // state is left as it was.
  if (!manifest_state) co_return false;

  if (!has_pending_background_work(*manifest_state, record)) {
    const auto background = manager.snapshot(product_id.bytes).background;
    // Complete is the one state that may stay when nothing is pending; a leftover such as a paused
    // or waiting state is cleared.
    if (background && background->state != BackgroundDownloadStatus::Complete)
      manager.set_background_state(product_id.bytes, std::nullopt);
    manager.download_pass_for(product_id.bytes);
    co_return false;
  }
  // After a restart the stored pass carries on from its counts.
  if (!manager.download_pass_snapshot(product_id.bytes) && record.download_pass)
    manager.open_download_pass(product_id.bytes, record.download_pass->target, record.download_pass);
  // The foreground update comes first.
  if (manager.snapshot(product_id.bytes).state != patch_state::ProductStatus::UpToDate || is_paused(state, product_id)) {
    // The waiting state is published before leaving, and the false result lets the pass go on to
    // the next product.
    publish_idle_state(state, product_id);
    co_return false;
  }
  // The hold is tested before the game query, so a product still on hold costs no query and keeps
  // its place in the game-exit set.
  if (!retry_hold_over(state, product_id, environment.clock().now())) co_return false;
  if (!co_await game_exit_wait_over(state, environment, product_id)) co_return false;

  // Declared outside the block so that the log span closes before the wake-up is sent.
  bool completed = false;
  {
    lg::Span span(lg::Level::Info, kTarget, "run_session", {lg::Field("product_id", product_id.to_string())});
    completed = co_await environment.run_session(product_id);
  }
  // A completed session asks for another pass without the usual interval, so further pending work
  // follows on. One that did not complete waits for the timer or another signal.
  if (completed) state.background.wake.notify_one();
  co_return true;
}

}  // namespace

boost::asio::awaitable<errors::AgentResult<void>> poll(state::AppState& state, Environment& environment) {
  // Nothing while the worker has anything to do.
  if (state.patcher_worker.is_busy()) co_return errors::AgentResult<void>{};
  // A background download is looked for separately from is_busy(), so a second session is not
  // begun over a running one.
  if (const auto current = state.patcher_worker.current_operation();
      current && current->kind == patcher_worker::WorkerOperationKind::BackgroundDownload)
    co_return errors::AgentResult<void>{};

  const install_metadata::FileAccess files{&environment.pool(), &platform::posix_file_system()};
  auto roots = co_await state::load_installs(
      state::InstallsAccess{files, &state.install_files_lock, platform::paths::native_flavour()},
      state::installs_file_path(state.data_root));
  if (!roots) co_return std::unexpected(std::move(roots.error()));

  std::set<runtime::Uuid> seen;
  for (const auto& root : *roots) {
    auto marker = co_await install_metadata::load_install_metadata_file(files, install_metadata::marker_path(root));
    // A root with a missing or unreadable marker is passed over before its product is noted in
    // `seen`, so another root of the same product can still stand in for it.
    if (!marker || !*marker) continue;
    // Of several roots of one product, the first readable one counts.
    if (!seen.insert((*marker)->product_id).second) continue;
    if (co_await visit(state, environment, **marker)) break;
  }
  co_return errors::AgentResult<void>{};
}

// Both shared pointers are taken by value and so live in the coroutine's frame, which keeps the
// state and the environment alive across each wait.
boost::asio::awaitable<void> supervise(std::shared_ptr<state::AppState> state, std::shared_ptr<Environment> environment,
                                       runtime::CancellationToken runtime_end) {
  lg::Span span(lg::Level::Info, kTarget, "supervise");
  auto& clock = environment->clock();
  // The first wait is not cut short by a wake-up.
  co_await runtime::async::sleep_until(clock, clock.now() + kFirstPassDelay, runtime_end);
  while (!runtime_end.is_cancelled()) {
    // A failed pass is only logged; the loop goes on and the next pass reads the installs file
    // afresh.
    if (auto polled = co_await poll(*state, *environment); !polled)
      lg::debug(kTarget, "background download poll failed: " + polled.error().alternate());
    // Registered after the pass: a signal given during it is a stored permit
    // and ends this wait at once.
    auto woken = state->background.wake.register_waiter();
    // The alarm is given a child token, so the interval running out ends this one wait and leaves
    // `runtime_end` uncancelled for the loop condition.
    auto timeout = runtime_end.child();
    auto alarm = clock.alarm(clock.now() + kPassInterval, timeout);
    co_await woken.wait(timeout);
  }
}

}  // namespace duskline::background_download
