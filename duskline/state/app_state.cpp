/*
 * Builds the agent's shared state at start-up and hands out the per-product seed locks.
 * AppState::create splits the work: a pool job makes the folders and prepares the registry client
 * while the coroutine loads the key and builds the patcher, and the two meet at the join. Results
 * are examined only after that join, so the job has ended before an error returns or the parts
 * move into the finished object.
 */
#include "duskline/state/app_state.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "duskline/patcher_worker/real/real_patcher.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "platform/process_text.hpp"
#include "runtime/io_error.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::state {

// A folder that already exists is no error, so a restart passes through unchanged. Folders made
// before a failure stay on disk.
runtime::Result<void> create_data_folders(const std::filesystem::path& root) {
  using config::SidecarConfig;
  for (const auto& dir : {SidecarConfig::metadata_dir(root), SidecarConfig::work_dir(root),
                          SidecarConfig::runtime_dependencies_root(root)}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return std::unexpected(runtime::Error("io_error", runtime::IoError::from_errno(ec.value()).to_string())
                                 .with_context("creating " + platform::utf8_lossy(dir.string())));
  }
  return {};
}

// data_root is copied from the member config, not from the parameter c, which has been moved from
// by then. This relies on config being declared before data_root in the class, as members are
// initialised in declaration order.
AppState::AppState(std::shared_ptr<registry_client::RegistryClient> r, config::SidecarConfig c,
                   patcher_worker::PatcherWorker worker, std::shared_ptr<registry_client::RegistryTokenSlot> token,
                   std::shared_ptr<::duskline::patch_state::PatchStateManager> patch_state_manager)
    : registry(std::move(r)),
      config(std::move(c)),
      data_root(config.data_root),
      patcher_worker(std::move(worker)),
      registry_token(std::move(token)),
      patch_state(std::move(patch_state_manager)) {}

boost::asio::awaitable<runtime::Result<std::shared_ptr<AppState>>> AppState::create(
    config::SidecarConfig config, std::shared_ptr<registry_client::RegistryTokenSlot> registry_token, runtime::BlockingPool& pool) {
  auto registry = registry_client::RegistryClient::create(config.registry_base_url, registry_token);
  // The folders are made on the blocking pool, and after them the registry
  // client's first-request set-up, while the manifest key and the patcher
  // load here: loading the patcher loads the HTTP library and all it pulls
  // in, which takes milliseconds. Failures are still reported in the order
  // above, whatever finished first.
  std::shared_ptr<registry_client::RegistryClient> client = registry ? *registry : nullptr;
  // The job owns copies of the path and the client pointer, so it depends on nothing in the
  // coroutine's frame. A failed client is passed as null and the folders are still made, because
  // their error is reported first.
  auto folders = pool.spawn([root = config.data_root, client] {
    auto made = create_data_folders(root);
    if (made && client) client->prepare();
    return made;
  });
  auto key = patcher::patch::load_manifest_public_key(patcher::patch::ManifestKeySettings{config.manifest_public_key});
  std::shared_ptr<::duskline::patch_state::PatchStateManager> states;
  std::optional<patcher_worker::PatcherWorker> worker;
  if (key) {
    auto events = ::patcher::events::EventEmitter::create();
    states = ::duskline::patch_state::PatchStateManager::create(events);
    // Moving the key out leaves the expected holding a value, so the later test of key still tells
    // success from failure.
    auto patcher = std::make_shared<patcher_worker::RealPatcher>(patcher_worker::agent_patcher_config(std::move(*key)),
                                                                 std::move(events));
    worker = patcher_worker::PatcherWorker::create(co_await boost::asio::this_coro::executor, std::move(patcher));
  }
  auto created = co_await folders.join();
  if (!created) co_return std::unexpected(runtime::Error("internal_error", "the folder creation task did not run"));
  if (!*created) co_return std::unexpected(std::move(created->error()));
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  if (!key) {
    // Rebuilds the error from its innermost text outwards: a chain of "a", "b", "c" starts as "c",
    // then gets "b" and last "a" as context.
    runtime::Error error("invalid_argument", key.error().chain().back());
    const auto chain = key.error().chain();
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) error = std::move(error).with_context(*it);
    co_return std::unexpected(std::move(error));
  }
  co_return std::make_shared<AppState>(std::move(*registry), std::move(config), std::move(*worker),
                                       std::move(registry_token), std::move(states));
}

// The pointer is returned by value, so the map's own lock covers just the lookup and is free again
// before the caller waits on the product's lock.
std::shared_ptr<runtime::async::AsyncMutex> AppState::seed_lock(const std::string& product_id) {
  return seed_locks.with([&](auto& locks) {
    auto& entry = locks[product_id];
    if (!entry) entry = std::make_shared<runtime::async::AsyncMutex>();
    return entry;
  });
}

}  // namespace duskline::state
