#include "duskline/patcher_worker/real/real_patcher.hpp"

namespace duskline::patcher_worker {

patcher::patch::updater::PatcherConfig agent_patcher_config(std::vector<std::uint8_t> manifest_public_key) {
  patcher::patch::updater::PatcherConfig config;
  config.name = "duskline";
  config.network.user_agent = "OrvalindeNetwork/1.0.0";
  config.manifest_public_key = std::move(manifest_public_key);
  return config;
}

}  // namespace duskline::patcher_worker
