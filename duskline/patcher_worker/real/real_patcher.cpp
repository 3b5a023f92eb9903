/*
 * Builds the patcher's configuration and forwards checks to it, first swapping a database path
 * that does not exist for an empty one. The other parameters of a check reach the patcher
 * unchanged.
 */
#include "duskline/patcher_worker/real/real_patcher.hpp"

namespace duskline::patcher_worker {

patcher::patch::updater::PatcherConfig agent_patcher_config(std::vector<std::uint8_t> manifest_public_key) {
  patcher::patch::updater::PatcherConfig config;
  config.name = "duskline";
  config.network.user_agent = "OrvalindeNetwork/1.0.0";
  config.manifest_public_key = std::move(manifest_public_key);
  return config;
}

boost::asio::awaitable<patcher::patch::PatcherResult<CheckOutcome>> RealPatcher::check(const CheckParameters& parameters,
                                                                                      runtime::CancellationToken token) {
  if (!parameters.database_path.empty()) {
    auto status = patcher_.config().file_system->symlink_status(parameters.database_path);
    // Only NotFound counts as a first install. On another error the path is kept, and the
    // patcher's own check deals with it.
    if (!status && status.error().kind == runtime::IoErrorKind::NotFound) {
      auto first = parameters;
      first.database_path.clear();
      co_return co_await patcher_.Check(first, std::move(token));
    }
  }
  co_return co_await patcher_.Check(parameters, std::move(token));
}

}  // namespace duskline::patcher_worker
