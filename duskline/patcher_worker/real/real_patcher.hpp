#pragma once
// The agent's patcher: the real Patcher behind the worker's two calls, with
// the agent's configuration (the defaults of PatcherConfig, the name
// "duskline" and the manifest public key from the agent's settings).

#include <cstdint>
#include <memory>
#include <vector>

#include "duskline/patcher_worker/command.hpp"
#include "patcher/patch/events/event_emitter.hpp"

namespace duskline::patcher_worker {

patcher::patch::updater::PatcherConfig agent_patcher_config(std::vector<std::uint8_t> manifest_public_key);

class RealPatcher final : public PatcherBackend {
 public:
  RealPatcher(patcher::patch::updater::PatcherConfig config, std::shared_ptr<::patcher::events::EventEmitter> events)
      : patcher_(std::move(config), std::move(events)) {}

  // A first install has no patch database until its first patch: it is
  // checked against an empty one (no path), so that every file counts as
  // missing and the estimate is the whole download, rather than failing to
  // open a file that does not exist yet.
  boost::asio::awaitable<patcher::patch::PatcherResult<CheckOutcome>> check(const CheckParameters& parameters,
                                                                            runtime::CancellationToken token) override;
  boost::asio::awaitable<patcher::patch::PatcherResult<void>> patch(const PatchRequestParameters& parameters,
                                                                   runtime::CancellationToken token) override {
    return patcher_.Patch(parameters, std::move(token));
  }

  patcher::patch::updater::Patcher& patcher() { return patcher_; }

 private:
  patcher::patch::updater::Patcher patcher_;
};

}  // namespace duskline::patcher_worker
