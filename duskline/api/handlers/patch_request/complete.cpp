/*
 * Closes a pass whose patch succeeded. The coroutine sends the registry read off on a task of its
 * own, then saves the marker and after it the background record, which is built from the metadata
 * the marker step returns. The read and the saves meet again in the final check, where installed
 * modules are compared with the registry's answer. The verdict moves the product state and tells
 * the caller whether to run another pass. A failed save is logged and changes only which module
 * list is compared; a pause during the check comes back as an error.
 */
#include "duskline/api/handlers/patch_request/complete.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "duskline/api/handlers/patch_request/path_conflict_context.hpp"
#include "duskline/api/handlers/patch_request/spans.hpp"
#include "duskline/background_download/store.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/patch/background.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/process_text.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

namespace duskline::api::handlers::patch_request {

using errors::AgentError;
using errors::AgentResult;
using install_metadata::InstalledModule;
using install_metadata::InstalledModuleState;
using install_metadata::InstallMetadata;
namespace store = background_download::store;

// Works in three steps whose order matters: modules new to the marker are added first, so that the
// next step can stamp their manifest ids too, and clean-up removal comes last. Example: the disk
// lists A at id 1 and C; the pass has A and B active and C pending clean-up; the resolution gives
// A id 2 and B id 5. The result lists A at id 2 and B at id 5, without C.
InstallMetadata installed_metadata(InstallMetadata current, const InstallMetadata& pass_metadata,
                                   const registry_client::ResolveResponse& resolution) {
  // Ids are collected from the pass, because the copy on disk may list the same module under
  // another state; the removal below tests both.
  std::set<runtime::Uuid> cleaned;
  for (const auto& m : pass_metadata.modules)
    if (m.state == InstalledModuleState::CleanupPending) cleaned.insert(m.module_id);
  // Modules the pass selected anew (required ones) are installed now too.
  for (const auto& m : pass_metadata.modules) {
    // The match is by id alone, so a module already on disk is not added twice and keeps the entry
    // it has there.
    const bool listed = std::any_of(current.modules.begin(), current.modules.end(),
                                    [&](const InstalledModule& c) { return c.module_id == m.module_id; });
    // Appending cannot disturb the loop: `current` is a copy of its own, even when a caller passes
    // the same metadata for both arguments.
    if (m.state == InstalledModuleState::Active && !listed) current.modules.push_back(m);
  }
  for (const auto& resolved : resolution.modules) {
    // A resolved module without a manifest id has nothing to record; the installed entry keeps the
    // id it had.
    if (!resolved.manifest_id) continue;
    for (auto& installed : current.modules)
      if (installed.module_id == resolved.module_id) {
        installed.manifest_id = resolved.manifest_id;
        break;
      }
  }
  std::erase_if(current.modules, [&](const InstalledModule& m) {
    return m.state == InstalledModuleState::CleanupPending || cleaned.contains(m.module_id);
  });
  return current;
}

namespace {

// Step 1: the marker, reloaded and saved under its lock. Gives the metadata
// it wrote, or meant to write when the error comes after the reload.
struct MarkerSave {
  InstallMetadata written;
  std::optional<AgentError> error;
};

// Each outcome gives metadata to compare later. When the load fails nothing is saved, and the
// result is worked out from the pass's own metadata. When the save fails, `written` still holds
// what was meant for the disk, together with the error.
boost::asio::awaitable<MarkerSave> save_marker(const operations::patch::PatchContext& context,
                                               const std::filesystem::path& install_root, const InstallMetadata& metadata,
                                               const registry_client::ResolveResponse& resolution) {
  auto& state = *context.state;
  const install_metadata::FileAccess files{context.pool, context.files};
  // The lock is looked up by the cleaned root, so spellings of the path that clean to the same key
  // share one lock.
  const auto key = state::install_root_key(platform::paths::native_flavour(),
                                           state::clean_install_root(platform::utf8_lossy(install_root.string())));
  // Declared before the guard, so that on every return the guard is released first and the lock it
  // refers to is let go after it.
  auto lock = state.marker_locks.for_root(key);
  auto guard = co_await lock->lock();
  const auto path = install_metadata::marker_path(install_root);
  // Loaded only once the lock is held: changes saved by an earlier holder since the pass read its
  // metadata are merged, not overwritten.
  auto current = co_await install_metadata::load_install_metadata_file(files, path);
  if (!current) co_return MarkerSave{installed_metadata(metadata, metadata, resolution), std::move(current.error())};
  // A marker that is absent is not an error: the pass's metadata then serves as the base and the
  // file is written from it.
  MarkerSave out{installed_metadata(current->value_or(metadata), metadata, resolution), std::nullopt};
  if (auto saved = co_await install_metadata::save_install_metadata_file(files, path, out.written); !saved)
    out.error = std::move(saved.error());
  co_return out;
}

// Step 2: the background record.
boost::asio::awaitable<AgentResult<void>> save_background_record(const operations::patch::PatchContext& context,
                                                                 const InstallMetadata& written,
                                                                 const registry_client::ResolveResponse& resolution) {
  auto& state = *context.state;
  auto path = store::record_path(state.data_root, written.product_slug);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // With no background modules, a product without a record is left without one. This look is taken
  // outside the lock and answers only whether a record exists; its contents are loaded again under
  // the lock before they are changed.
  if (resolution.background_modules.empty()) {
    auto existing = co_await store::load(*context.pool, *path);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (!*existing) co_return AgentResult<void>{};
  }
  auto pass = state.patch_state->download_pass_snapshot(resolution.product_id.bytes);
  // The background record lock: every load-change-save of a record holds it.
  auto guard = co_await state.background.record_lock.lock();
  auto loaded = co_await store::load(*context.pool, *path);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The untouched copy is what the changed record is compared with, so that an unchanged one costs
  // no write. A missing record starts from an empty one.
  const auto before = loaded->value_or(background_download::BackgroundRecord{});
  auto record = before;
  operations::patch::background::refresh_record_modules(record, resolution.background_modules);
  operations::patch::background::refresh_base_module_slugs(record, resolution.modules);
  record.download_pass = std::move(pass);
  if (operations::patch::background::differs(record, before)) {
    if (auto saved = co_await store::save(*context.pool, *path, std::move(record)); !saved)
      co_return std::unexpected(std::move(saved.error()));
  }
  co_return AgentResult<void>{};
}

using ManifestStateRead = runtime::async::Completion<AgentResult<registry_client::ProductManifestState>>;

// The version check's forced manifest-state read, on a task of its own so
// that it travels to the registry while the marker and the record are saved:
// it needs nothing they write. It holds its own copies of what it uses, and
// a pause reaches it through the request's token.
std::shared_ptr<ManifestStateRead> start_manifest_state_read(const boost::asio::any_io_executor& executor,
                                                             std::shared_ptr<registry_client::RegistryClient> registry,
                                                             runtime::BlockingPool* pool, runtime::Uuid product_id,
                                                             runtime::CancellationToken token) {
  // Shared by the spawned task, which sets the answer, and by the caller, which waits for it;
  // whichever ends last frees it.
  auto read = std::make_shared<ManifestStateRead>();
  // The captures are values because the starting function returns while the task still runs;
  // references to its parameters would dangle. The pool is a plain pointer and is not kept alive
  // by the capture.
  runtime::async::co_spawn(
      executor,
      [read, registry = std::move(registry), pool, product_id, token = std::move(token)]() -> boost::asio::awaitable<void> {
        auto span = preparation_span(product_id);
        read->set(co_await registry_client::cached_get_product_manifest_state(registry, *pool, product_id, true, token));
      },
      boost::asio::detached);
  return read;
}

}  // namespace

// Gives an error only when the check was paused or failed; failures of the saves do not reach the
// caller. `true` asks for another pass.
boost::asio::awaitable<AgentResult<bool>> complete(const operations::patch::PatchContext& context, const runtime::Uuid& product_id,
                                                   const patcher_worker::RequestHandle& request,
                                                   const std::filesystem::path& install_root, const InstallMetadata& metadata,
                                                   const registry_client::ResolveResponse& resolution) {
  auto& state = *context.state;
  auto* pool = context.pool;
  auto registry = state.registry;
  // A request paused already never asks the registry (the check below
  // refuses at once).
  std::shared_ptr<ManifestStateRead> read;
  // Left null for a request cancelled by now, so the later code must test the pointer before
  // waiting on it.
  if (!request.is_cancelled())
    read = start_manifest_state_read(co_await boost::asio::this_coro::executor, registry, pool, product_id, request.token());

  auto marker = co_await save_marker(context, install_root, metadata, resolution);
  std::optional<AgentError> failure = std::move(marker.error);
  // The record is built from the marker's result, so a failed marker leaves the record as it was.
  // A failed record does not undo a marker already saved.
  if (!failure) {
    if (auto saved = co_await save_background_record(context, marker.written, resolution); !saved)
      failure = std::move(saved.error());
  }
  if (!failure) {
    // Woken only after both saves, so that the supervisor finds the new record rather than the old
    // one.
    state.background.wake.notify_one();
  } else {
    runtime::log::error(kTarget, "failed to save manifest IDs: " + failure->alternate());
  }

  // Fixed before the check, which uses it to choose the module list: the one read back from disk,
  // or the one held in memory.
  const bool saved = !failure.has_value();
  const state::InstallsAccess access{{pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  AgentResult<bool> checked;
  // Stays false when the check returned early or did not get to run; the wait after the check then
  // takes the read instead.
  bool read_taken = false;
  {
    auto span = preparation_span(product_id);
    // The token handed to the lambda is unused, since the read already carries the request's own.
    checked = co_await patcher_worker::prepare(
        request, [&, access](runtime::CancellationToken) -> boost::asio::awaitable<AgentResult<bool>> {
          std::vector<InstalledModule> installed;
          if (saved) {
            // Read back instead of reusing `marker.written`, so a change made after the save is
            // counted. A failed load or a missing record answers true, which ends the chain rather
            // than starting a pass with nothing to compare.
            auto found = co_await state::load_install_metadata(access, state.data_root, product_id);
            if (!found || !*found) co_return true;
            installed = std::move((*found)->metadata.modules);
          } else {
            // The marker still holds the old ids: compare what was installed.
            installed = marker.written.modules;
          }
          // The check runs only for a request not paused at the start, which
          // started the read.
          read_taken = true;
          auto manifest_state = co_await ManifestStateRead::wait(read);
          if (!manifest_state) co_return true;
          // Any status other than UpToDate counts as out of date and may lead to another pass.
          co_return operations::coarse_status(installed, *manifest_state) == patch_state::ProductStatus::UpToDate;
        });
  }
  // The read uses the pool and the registry client: it ends before the task
  // goes on, also when its answer was not needed.
  if (read && !read_taken) (void)co_await ManifestStateRead::wait(read);
  // Returns before Completed is sent: a paused request must not be shown as finished. The caller
  // reports the error and settles the status.
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const bool up_to_date = *checked;

  bool applied = false;
  {
    runtime::log::Span completing(runtime::log::Level::Info, "duskline::patch_state::manager::patch_request",
                                  "complete_patch_request",
                                  {runtime::log::Field("up_to_date", up_to_date ? "true" : "false"),
                                   runtime::log::Field("product_id", product_id.to_string())});
    applied = state.patch_state->update_patch_request(product_id.bytes, patch_state::Completed{up_to_date});
  }
  // Both must hold. A newer version with the update accepted gives true; the same version with the
  // update refused gives false, since the state has moved on and this task must not start more
  // work. An up-to-date install gives false either way.
  co_return applied && !up_to_date;
}

}  // namespace duskline::api::handlers::patch_request
