/*
 * Readies a product for launch: it takes a launch hold, preempts the patcher worker, and clears
 * incomplete background paks. run_mount_gate picks between two ways of gating, by the background
 * record when that can be read and by the product detail when it cannot. Both end with a record
 * whose known paks are the ones still on disk. The file work on records and manifests runs on the
 * blocking pool through on_pool, and the gating itself runs under the record lock so that the
 * read, the removals and the save form one step.
 */
#include "duskline/game_launcher/prepare_launch.hpp"

#include "duskline/background_download/store.hpp"
#include "duskline/errors/blocking_task.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/game_launcher/mount_gate.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::game_launcher {

namespace fs = std::filesystem;
namespace lg = runtime::log;
namespace store = background_download::store;
using background_download::BackgroundRecord;
using errors::AgentError;
using errors::AgentResult;

namespace {

// The base modules' cached manifests, in the given order; a missing one adds
// nothing, an unreadable one is logged and adds nothing.
template <class Slugs>
ProtectedPaths protected_paths_of(const fs::path& data_root, const std::string& product_slug, const Slugs& slugs) {
  // The slugs come from the record in one case and from the product detail in the other, which is
  // why the container type is a template parameter. An unreadable manifest protects nothing, but
  // the remaining modules are still read.
  ProtectedPaths paths;
  for (const std::string& slug : slugs) {
    auto path = store::cached_manifest_path(data_root, product_slug, slug);
    auto read = path ? manifest_paths::read_manifest_file_entries(*path)
                     : AgentResult<std::optional<manifest_paths::ManifestFileEntries>>(std::unexpected(std::move(path.error())));
    if (!read) {
      lg::warn(kBackgroundTarget, "failed reading a cached base manifest",
               {lg::Field("error", read.error().alternate()), lg::Field("module_slug", slug)});
      continue;
    }
    if (*read) extend_protected_paths(paths, (*read)->entries);
  }
  return paths;
}

// Gating by a readable record (none counts as the empty one): the removed
// count; the record saved only when its known paks changed.
AgentResult<std::size_t> gate_by_record(platform::FileSystem& files, const fs::path& data_root, const std::string& slug,
                                        const fs::path& install_root, const fs::path& record_file,
                                        std::optional<BackgroundRecord> loaded) {
  auto record = loaded ? std::move(*loaded) : BackgroundRecord{};
  // The copy is compared after gating to decide whether a save is needed.
  const auto before = record;
  const auto protected_paths = protected_paths_of(data_root, slug, record.base_module_slugs);
  const auto manifests = read_cached_manifest_paks(data_root, slug, record.modules);
  std::vector<GateManifest> pairs;
  // The pairs point into manifests, so that vector must not grow or go away before the gate
  // returns.
  for (const auto& m : manifests) pairs.push_back({&m, m.pinned});
  auto outcome = gate_incomplete_containers(files, install_root, pairs, record.known_paks, protected_paths);
  // Retained paks replace the known ones, so removed entries drop out and complete ones found
  // through a manifest join. With a.pak and b.pak known, only a.pak complete, and a complete c.pak
  // listed by a manifest, the record ends with a.pak and c.pak and the count is 1.
  record.known_paks = std::move(outcome.retained);
  if (record != before)
    if (auto saved = store::save_file(files, record_file, record); !saved) return std::unexpected(std::move(saved.error()));
  return outcome.removed.size();
}

// Gating without a readable record: every background module's paks, by the
// product detail; the record is replaced by one that lists what remains.
AgentResult<void> gate_everything(platform::FileSystem& files, const fs::path& data_root, const std::string& slug,
                                  const fs::path& install_root, const fs::path& record_file,
                                  const registry_client::ProductDetail& detail) {
  std::vector<std::string> base;
  std::vector<CachedModuleManifest> manifests;
  for (const auto& module : detail.modules) {
    // Foreground modules only supply protection: a pak they list stays even if a background
    // manifest lists it too.
    if (!module.background) {
      base.push_back(module.module_slug);
      continue;
    }
    auto path = store::cached_manifest_path(data_root, slug, module.module_slug);
    if (!path) continue;
    auto read = manifest_paths::read_manifest_file_entries(*path);
    // A missing or unreadable manifest adds no candidates here, and there is no record whose known
    // paks could stand in for it.
    if (read && *read) manifests.push_back({std::move((*read)->entries), (*read)->manifest_id, false});
  }
  const auto protected_paths = protected_paths_of(data_root, slug, base);
  std::vector<GateManifest> pairs;
  for (const auto& m : manifests) pairs.push_back({&m, false});
  // With no manifest allowed to be complete, each unprotected pak listed is up for deletion, even
  // one whose files all match. What is retained is therefore just what could not be deleted.
  auto outcome = gate_incomplete_containers(files, install_root, pairs, {}, protected_paths);
  // The new record starts from defaults and carries only the known paks, so a later launch can
  // read it and try the leftovers again.
  BackgroundRecord fresh;
  fresh.known_paks = std::move(outcome.retained);
  return store::save_file(files, record_file, fresh);
}

// Runs fn on the pool and flattens the two layers of result: a task that did not complete becomes
// a "mount gate" error, otherwise fn's own result is passed on. Whatever fn captures by reference
// must outlive the task.
template <class F>
boost::asio::awaitable<AgentResult<std::size_t>> on_pool(runtime::BlockingPool& pool, F fn) {
  auto done = co_await runtime::run_blocking(pool, runtime::CancellationToken{},
                                             [fn = std::move(fn)](const runtime::CancellationToken&) mutable { return fn(); });
  if (!done) co_return std::unexpected(errors::blocking_task_failure(done.error(), "mount gate"));
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<AgentResult<std::size_t>> run_mount_gate(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                                                platform::FileSystem& files, runtime::Uuid product_id) {
  const state::InstallsAccess access{{&pool, &files}, &state->install_files_lock, platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state->data_root, product_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::ProductNotInstalled,
                                                 "install metadata missing for product " + product_id.to_string(), std::nullopt}
                                  .into_error());
  // The root, the slug and the data root are taken as values because the pool tasks below copy
  // them into their own captures.
  const fs::path install_root = (*found)->install_root;
  const std::string slug = (*found)->metadata.product_slug;
  const fs::path data_root = state->data_root;
  auto record_file = store::record_path(data_root, slug);
  if (!record_file) co_return std::unexpected(std::move(record_file.error()));
  const fs::path record_path = *record_file;

  // The first look takes no lock: most products have no record at all.
  auto first = co_await on_pool(pool, [&files, record_path]() -> AgentResult<std::size_t> {
    auto loaded = store::load_file(files, record_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The number only says whether a record exists; it is not a count of removed paks.
    return *loaded ? 1 : 0;
  });
  if (first && *first == 0) co_return 0;
  if (first) {
    // The guard is a local of the coroutine, so the lock stays held across the wait for the pool
    // and is released once the gating is over.
    auto guard = co_await state->background.record_lock.lock();
    co_return co_await on_pool(pool, [&files, data_root, slug, install_root, record_path]() -> AgentResult<std::size_t> {
      // The record is loaded again because it may have changed between the first look and taking
      // the lock. Gating the earlier copy could overwrite a newer save.
      auto loaded = store::load_file(files, record_path);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return gate_by_record(files, data_root, slug, install_root, record_path, std::move(*loaded));
    });
  }

  // Only a failed first look gets here, since both successful outcomes have returned, so first
  // holds an error to print.
  lg::warn(kBackgroundTarget, "background record unreadable; gating every background container: " + first.error().alternate());
  // The detail is fetched before the lock is taken, so other users of the record do not wait for
  // the registry read.
  auto detail = co_await registry_client::cached_get_product(state->registry, pool, product_id, false, {});
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  auto guard = co_await state->background.record_lock.lock();
  co_return co_await on_pool(
      pool, [&files, data_root, slug, install_root, record_path, detail = std::move(*detail)]() -> AgentResult<std::size_t> {
        // A patch may have saved a good record while the detail was read:
        // that one is gated as usual and kept.
        auto again = store::load_file(files, record_path);
        if (again) return gate_by_record(files, data_root, slug, install_root, record_path, std::move(*again));
        if (auto gated = gate_everything(files, data_root, slug, install_root, record_path, detail); !gated)
          return std::unexpected(std::move(gated.error()));
        return std::size_t{0};  // this branch reports no count
      });
}

// The order matters: the hold comes first so that it already stands while the worker is stopped
// and the files are gated, and the worker is preempted before the gate inspects and deletes paks.
// The hold is returned to the caller, who decides how long it lasts.
boost::asio::awaitable<state::LaunchHold> prepare_launch(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                                         platform::FileSystem& files, runtime::Uuid product_id) {
  auto hold = state::LaunchHold::take(state, product_id);
  co_await patcher_worker::preempt_and_wait(state->patcher_worker);
  auto gated = co_await run_mount_gate(state, pool, files, product_id);
  // A failed gate is logged and the hold is returned all the same, so the caller cannot tell from
  // the result that gating failed. A count of zero logs nothing.
  if (!gated)
    lg::warn(kBackgroundTarget, "background mount gate failed: " + gated.error().alternate());
  else if (*gated > 0)
    lg::info(kBackgroundTarget, "removed the pak of incomplete background containers before launch",
             {lg::Field("removed", std::to_string(*gated))});
  co_return hold;
}

}  // namespace duskline::game_launcher
