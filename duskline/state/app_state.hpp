#pragma once
// AppState: the agent's one shared state, built once during start-up and
// shared by reference counting between the router, the handlers and the
// long-running tasks until the process ends. Members that change guard
// themselves.
//

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/config/sidecar_config.hpp"
#include "duskline/install_metadata/marker_locks.hpp"
#include "duskline/patch_state/manager.hpp"
#include "duskline/patcher_worker/worker.hpp"
#include "duskline/registry_client/registry_client.hpp"
#include "duskline/state/background.hpp"
#include "duskline/registry_client/registry_token_slot.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/error.hpp"

namespace duskline::state {

struct FailedBackfill {
  std::uint64_t state_generation = 0;
  std::string registry_token;
};

class AppState {
 public:
  // Creates the data root's folders (Metadata, Work, Work/RuntimeDependencies,
  // in that order) on the blocking pool, then the members. An error names the
  // folder: "creating <path>", the operating system's reason below it; then
  // builds the registry client ("building registry HTTP client"); reads the
  // manifest public key (its error ends start-up: nothing may run on an
  // unverified manifest); creates the patch state manager with its progress
  // sink in the patcher's event emitter, then the patcher worker with the real patcher
  // on the calling coroutine's executor. The errors come in that order; the
  // folders (and the registry client's prepare()) are made on the pool while
  // the key and the patcher load, so a failure there may come after the
  // patcher was built, and it is dropped again.
  static boost::asio::awaitable<runtime::Result<std::shared_ptr<AppState>>> create(
      config::SidecarConfig config, std::shared_ptr<registry_client::RegistryTokenSlot> registry_token, runtime::BlockingPool& pool);

  AppState(std::shared_ptr<registry_client::RegistryClient> registry, config::SidecarConfig config,
           patcher_worker::PatcherWorker patcher_worker, std::shared_ptr<registry_client::RegistryTokenSlot> registry_token,
           std::shared_ptr<::duskline::patch_state::PatchStateManager> patch_state);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<registry_client::RegistryClient> registry;
  const config::SidecarConfig config;
  const std::filesystem::path data_root;
  const patcher_worker::PatcherWorker patcher_worker;
  const std::shared_ptr<registry_client::RegistryTokenSlot> registry_token;
  // Per-product patch state; its progress sink listens to the patcher's events.
  const std::shared_ptr<::duskline::patch_state::PatchStateManager> patch_state;
  // Product id -> lock that serialises the seeding of its status; entries are
  // created on first use and never removed.
  Guarded<std::map<std::string, std::shared_ptr<runtime::async::AsyncMutex>>> seed_locks;
  // The product's entry of seed_locks, made on first use.
  std::shared_ptr<runtime::async::AsyncMutex> seed_lock(const std::string& product_id);
  // Products whose download-estimate backfill runs.
  Guarded<std::set<std::string>> estimate_backfills;
  // Products whose last backfill failed (other than by giving way), with the
  // state generation and registry token it failed under: a state read does
  // not start it again until one of them changes.
  Guarded<std::map<std::string, FailedBackfill>> failed_estimate_backfills;
  BackgroundCoordination background;
  // Held by every load-change-save of the installs file (OrvalindeInstalls.json),
  // so an install and a patch that save it at once cannot drop each other's root.
  runtime::async::AsyncMutex install_files_lock;
  // Held by every load-change-save of an install root's Orvalinde.ok.
  install_metadata::MarkerLocks marker_locks;
};

// The folders of the data root, created in order; stops at the first failure.
runtime::Result<void> create_data_folders(const std::filesystem::path& data_root);

}  // namespace duskline::state
