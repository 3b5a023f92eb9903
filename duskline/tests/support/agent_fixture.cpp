/*
 * Builds a whole agent state for tests from the bottom up: configuration and folders, token slot
 * and registry client, event emitter and state manager, then the worker over a patcher. The
 * registry client and the finished state share one token slot, and the real patcher and the state
 * manager share one emitter. A setup step that fails throws, so a test never gets a half-built
 * state.
 */
#include "duskline/tests/support/agent_fixture.hpp"

#include <chrono>
#include <stdexcept>

#include "duskline/patcher_worker/real/real_patcher.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "platform/environment.hpp"

namespace agent_fixture {

std::shared_ptr<duskline::state::AppState> make_app_state(const std::filesystem::path& data_root,
                                                         boost::asio::any_io_executor executor, Options options) {
  using namespace std::chrono_literals;
  // Settings not overwritten below still come from the environment of the test process.
  auto config = duskline::config::SidecarConfig::defaults(platform::process_environment());
  config.registry_base_url = options.registry_url;
  config.data_root = data_root;
  config.manifest_public_key = options.manifest_public_key;
  // Fixed, so that the platform in the configuration does not depend on the machine running the
  // tests.
  config.os = "windows";
  config.arch = "x86_64";
  if (auto made = duskline::state::create_data_folders(data_root); !made) throw std::runtime_error("data folders");
  auto slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  slot->write(options.registry_token);
  auto registry = duskline::registry_client::RegistryClient::create(config.registry_base_url, slot, {},
                                                                   duskline::registry_client::RetryPolicy{5ms, 10ms, 1});
  if (!registry) throw std::runtime_error("registry client");
  auto events = ::patcher::events::EventEmitter::create();
  auto states = duskline::patch_state::PatchStateManager::create(events);
  auto patcher = options.patcher;
  // A patcher given in the options is used as it is: the key is not loaded and wrap is not called.
  if (!patcher) {
    auto key = patcher::patch::load_manifest_public_key(patcher::patch::ManifestKeySettings{config.manifest_public_key});
    if (!key) throw std::runtime_error("manifest key");
    auto real = std::make_shared<duskline::patcher_worker::RealPatcher>(duskline::patcher_worker::agent_patcher_config(std::move(*key)),
                                                                       events);
    patcher = options.wrap ? options.wrap(std::move(real)) : std::move(real);
  }
  auto worker = duskline::patcher_worker::PatcherWorker::create(executor, std::move(patcher));
  // The configuration is moved only here, because the registry URL and key path are read from it
  // above.
  return std::make_shared<duskline::state::AppState>(std::move(*registry), std::move(config), std::move(worker), std::move(slot),
                                                     std::move(states));
}

}  // namespace agent_fixture
