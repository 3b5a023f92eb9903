/*
 * Takes one product through a background download: admission, preparation, the worker command, the
 * record and the published state. The request registration made at admission is handed to both the
 * preparation and the command, and is dropped once the worker has replied. The record is updated
 * twice, first with the pass whatever the reply was, then with the completed manifests if the
 * download succeeded and the game was not running at the start. Each update loads the file anew
 * under the record lock, which is not held during the download.
 */
#include "duskline/background_download/session.hpp"

#include <algorithm>
#include <functional>

#include "duskline/background_download/failure.hpp"
#include "duskline/background_download/pause.hpp"
#include "duskline/background_download/store.hpp"
#include "duskline/errors/blocking_task.hpp"
#include "duskline/operations/patch/background_patch.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::background_download {

namespace lg = runtime::log;
using operations::patch::background::BackgroundPatchKind;
using operations::patch::background::PreparedBackgroundPatch;
using patch_state::BackgroundDownloadStatus;

namespace {

// Loads the product's record (none: the empty one), changes it and saves it
// when it differs from what was loaded, all under the record lock.
boost::asio::awaitable<errors::AgentResult<void>> update_record(state::AppState& state, Environment& environment,
                                                                std::string product_slug,
                                                                std::function<void(BackgroundRecord&)> change) {
  // Worked out before the lock is taken, so a refused slug fails without waiting for it.
  auto path = store::record_path(state.data_root, product_slug);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Held until this coroutine returns, across the file task. Released earlier, another load and
  // save could fall between these two, and one of the changes would be lost.
  auto guard = co_await state.background.record_lock.lock();
  auto done = co_await runtime::run_blocking(
      environment.pool(), runtime::CancellationToken{},
      [&](const runtime::CancellationToken&) -> errors::AgentResult<void> {
        auto loaded = store::load_file(platform::posix_file_system(), *path);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        BackgroundRecord record = loaded->value_or(BackgroundRecord{});
        const BackgroundRecord as_loaded = record;
        // Runs inside the pool task with the record lock held, so a callback may read files, but
        // whatever it refers to must stay alive and unchanged until update_record returns.
        change(record);
        // This also covers a missing file: if change leaves the empty record empty, no file is
        // created.
        if (record == as_loaded) return {};
        return store::save_file(platform::posix_file_system(), *path, record);
      });
  // Two layers of result: done itself fails when the task could not be carried out, while the
  // value inside it holds the outcome of loading and saving.
  if (!done) co_return std::unexpected(errors::blocking_task_failure(done.error(), "file task"));
  co_return std::move(*done);
}

void wait_for_game_exit(state::AppState& state, const runtime::Uuid& product_id) {
  // Inserted first, because publish_idle_state reads this set to choose WaitingForExit.
  state.background.awaiting_game_exit.with([&](auto& set) { return set.insert(product_id); });
  publish_idle_state(state, product_id);
}

}  // namespace

boost::asio::awaitable<bool> run_session(std::shared_ptr<state::AppState> state, Environment& environment,
                                         runtime::Uuid product_id) {
  auto& manager = *state->patch_state;
  const auto& worker = state->patcher_worker;
  // Admission: a launch taking its hold either comes first and keeps the
  // session out, or comes after the registration and preempts it.
  std::optional<patcher_worker::RequestHandle> registration;
  state->background.launch_holds.with([&](auto& holds) {
    // Returning early leaves registration empty, which is how the code below learns that the
    // session was not admitted.
    if (holds.contains(product_id) || worker.is_busy()) return;
    registration.emplace(worker.register_request(patcher_worker::WorkerOperationKind::BackgroundDownload, product_id.bytes));
  });
  if (!registration) co_return false;

  // Asked once; the preparation and the decision after the download both use this answer.
  const bool game_running = co_await environment.is_game_running(product_id);

  // Declared outside the block so that it outlives the log span; the error is only a starting
  // value, replaced by the await below.
  errors::AgentResult<operations::patch::background::BackgroundPatchOutcome> outcome =
      std::unexpected(errors::AgentError::message("background patch not prepared"));
  {
    lg::Span span(lg::Level::Info, kTarget, "prepare", {lg::Field("product_id", product_id.to_string())});
    outcome = co_await environment.prepare_background_patch(product_id, game_running, *registration);
  }
  if (!outcome) {
    handle_module_download_failure(*state, environment.clock().clock(), product_id, std::move(outcome.error()));
    co_return false;
  }
  switch (outcome->kind) {
    case BackgroundPatchKind::Complete:
      // Nothing to download: the background state is set to none, and the result is false because
      // this session completed no download.
      manager.set_background_state(product_id.bytes, std::nullopt);
      co_return false;
    case BackgroundPatchKind::ForegroundNotCurrent:
      publish_idle_state(*state, product_id);
      co_return false;
    case BackgroundPatchKind::WaitingForGameExit:
      lg::info(kTarget, "a new background manifest waits for the game to exit");
      wait_for_game_exit(*state, product_id);
      co_return false;
    case BackgroundPatchKind::Prepared:
      break;
  }
  const std::unique_ptr<PreparedBackgroundPatch> prepared = std::move(outcome->prepared);
  // A pause that arrives during preparation may find no running download to preempt, so the set is
  // checked again before anything is sent to the worker.
  if (is_paused(*state, product_id)) {
    publish_idle_state(*state, product_id);
    co_return false;
  }

  lg::info(kTarget, "starting background module download",
           {lg::field("modules", static_cast<std::uint64_t>(prepared->background_modules.size())),
            lg::field("game_running", game_running)});
  manager.begin_background_download(product_id.bytes);
  patcher_worker::PatchReply reply;
  {
    lg::Span span(lg::Level::Info, kTarget, "background_download_with_request",
                  {lg::Field("product_id", product_id.to_string())});
    reply = co_await patcher_worker::send_command(worker, prepared->parameters, *registration);
  }
  // The command runs under this registration, so it must last until the reply. It is dropped
  // before the record is written, so that the file work is not done under the request.
  registration.reset();

  // The pass is recorded whatever the download's result, so that a later
  // session (or a restart) carries on from its counts.
  auto pass = manager.download_pass_snapshot(product_id.bytes);
  auto recorded = co_await update_record(*state, environment, prepared->product_slug, [&](BackgroundRecord& record) {
    operations::patch::background::read_cached_background_manifest(state->data_root, prepared->product_slug, record);
    // Set even when the snapshot is empty, in which case a pass stored earlier is removed from the
    // record.
    record.download_pass = pass;
  });
  // Only a warning: the reply still decides how the session goes on.
  if (!recorded) lg::warn(kTarget, "failed recording the background session: " + recorded.error().alternate());

  if (!reply) {
    handle_module_download_failure(*state, environment.clock().clock(), product_id, std::move(reply.error()));
    co_return false;
  }
  // Files in use by a running game are not marked complete; a session after
  // its exit completes them.
  if (game_running) {
    lg::info(kTarget, "background containers downloaded; their paks wait for the game to exit");
    wait_for_game_exit(*state, product_id);
    co_return false;
  }

  auto completed = co_await update_record(*state, environment, prepared->product_slug, [&](BackgroundRecord& record) {
    for (const auto& module : prepared->background_modules) {
      if (!module.manifest_id) continue;
      auto it = std::ranges::find_if(record.modules, [&](const BackgroundModuleRecord& m) {
        // Both the module and the manifest must match. If the record was pinned from manifest A to
        // B while A was downloading, the finished A finds no entry and B is not marked as
        // complete.
        return m.module_id == module.module_id && m.pinned_manifest_id == *module.manifest_id;
      });
      if (it != record.modules.end()) it->manifest_id = module.manifest_id;
    }
    // An entry without a manifest_id compares unequal, so with two modules and one of them done
    // the pass stays open for the other. An empty module list counts as all done and closes the
    // pass.
    if (std::ranges::all_of(record.modules, [](const BackgroundModuleRecord& m) { return m.manifest_id == m.pinned_manifest_id; }))
      record.download_pass.reset();
  });
  // A download whose completion could not be saved is handled like a failed one: Complete is not
  // published.
  if (!completed) {
    handle_module_download_failure(*state, environment.clock().clock(), product_id, std::move(completed.error()));
    co_return false;
  }

  lg::info(kTarget, "background module download complete");
  manager.set_background_state(product_id.bytes,
                               patch_state::BackgroundDownloadState{BackgroundDownloadStatus::Complete, std::nullopt, std::nullopt});
  manager.download_pass_for(product_id.bytes);
  co_return true;
}

}  // namespace duskline::background_download
