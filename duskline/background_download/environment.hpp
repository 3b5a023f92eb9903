#pragma once
// What the background supervisor and its sessions reach beyond the agent's
// state: the one clock their waits and retry holds are measured on, the
// blocking pool, and the steps that ask the registry, the process list or
// prepare the background patch or run a whole session. The agent's own (agent_environment) does the real
// work; tests script these steps and move a manual clock.
//
// An environment outlives every supervisor pass and session that uses it.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/background_patch.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "duskline/registry_client/catalogue.hpp"
#include "runtime/async/timer_clock.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::background_download {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual runtime::async::TimerClock& clock() = 0;
  virtual runtime::BlockingPool& pool() = 0;
  // The product's manifest state through the request cache.
  virtual boost::asio::awaitable<errors::AgentResult<registry_client::ProductManifestState>> manifest_state(
      const runtime::Uuid& product_id) = 0;
  virtual boost::asio::awaitable<bool> is_game_running(const runtime::Uuid& product_id) = 0;
  // The background patch prepared within the request's race against its
  // cancellation.
  virtual boost::asio::awaitable<errors::AgentResult<operations::patch::background::BackgroundPatchOutcome>>
  prepare_background_patch(const runtime::Uuid& product_id, bool game_running, const patcher_worker::RequestHandle& request) = 0;
  // One background session of the product; true when it completed a
  // download and recorded it.
  virtual boost::asio::awaitable<bool> run_session(const runtime::Uuid& product_id) = 0;
};

// The agent's: the system clock with timers on `executor`, the registry
// client's cached reads, the running-game detection and the real session.
std::shared_ptr<Environment> agent_environment(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                               boost::asio::any_io_executor executor);

}  // namespace duskline::background_download
