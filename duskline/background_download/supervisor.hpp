#pragma once
// The background download supervisor: one task for the agent's whole life.
// 20 seconds after it starts, and then 30 seconds after the end of each pass
// (or at once when the agent's background wake-up is signalled, a signal
// given during a pass included), it makes one pass over the installed
// products and runs at most one background session, only while the patcher
// worker has nothing else to do. On the way it keeps each product's
// background state honest: a stale state goes when nothing is pending, and
// pending work that waits shows why (paused, waiting for the game to exit,
// waiting for the foreground update). Every wait and retry hold is measured
// on the environment's clock.
//
// It has no stop of its own: it ends with the runtime that runs it, whose
// owner cancels `runtime_end` as the runtime goes down (a coroutine waiting
// outside the executor's queue would otherwise outlive it).

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/background_download/environment.hpp"
#include "duskline/background_download/record.hpp"
#include "duskline/errors/agent_error.hpp"
#include "duskline/registry_client/catalogue.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::background_download {

inline constexpr std::chrono::seconds kFirstPassDelay{20};
inline constexpr std::chrono::seconds kPassInterval{30};

// Returns only once `runtime_end` fires; spawn it as a task of its own.
boost::asio::awaitable<void> supervise(std::shared_ptr<state::AppState> state, std::shared_ptr<Environment> environment,
                                       runtime::CancellationToken runtime_end);

// One pass. Fails only when the installs file cannot be read.
boost::asio::awaitable<errors::AgentResult<void>> poll(state::AppState& state, Environment& environment);

// Whether the manifest state offers a background module (one with an active
// manifest) that the record does not hold downloaded at that manifest.
bool has_pending_background_work(const registry_client::ProductManifestState& manifest_state,
                                 const BackgroundRecord& record);

}  // namespace duskline::background_download
