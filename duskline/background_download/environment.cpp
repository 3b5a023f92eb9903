/*
 * Connects the Environment interface to the agent's real functions, adding the shared state and
 * the blocking pool to each call. The forwarding methods are not coroutines themselves: they hand
 * back the awaitable of the function they call, and its result reaches the caller unchanged. The
 * state is kept alive by shared ownership, but the pool is only borrowed and must outlive this
 * object.
 */
#include "duskline/background_download/environment.hpp"

#include "duskline/background_download/session.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/app_state.hpp"

namespace duskline::background_download {

namespace {

class AgentEnvironment final : public Environment {
 public:
  AgentEnvironment(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool, boost::asio::any_io_executor executor)
      : state_(std::move(state)), pool_(pool), clock_(std::move(executor)) {}

  runtime::async::TimerClock& clock() override { return clock_; }
  runtime::BlockingPool& pool() override { return pool_; }

  boost::asio::awaitable<errors::AgentResult<registry_client::ProductManifestState>> manifest_state(
      const runtime::Uuid& product_id) override {
    return registry_client::cached_get_product_manifest_state(state_->registry, pool_, product_id, false, {});
  }
  boost::asio::awaitable<bool> is_game_running(const runtime::Uuid& product_id) override {
    return game_launcher::is_game_running(state_, pool_, product_id);
  }
  boost::asio::awaitable<errors::AgentResult<operations::patch::background::BackgroundPatchOutcome>> prepare_background_patch(
      const runtime::Uuid& product_id, bool game_running, const patcher_worker::RequestHandle& request) override {
    // The context is built anew for each call and carries the pool as a pointer, so it does not
    // own it either.
    return operations::patch::background::prepare_background_patch(operations::patch::PatchContext{state_, &pool_}, product_id,
                                                                    game_running, request);
  }
  boost::asio::awaitable<bool> run_session(const runtime::Uuid& product_id) override {
    // The namespace is spelled out because the plain name would find this method and call it
    // again. Passing *this makes the session use the same clock and pool as its supervisor.
    return background_download::run_session(state_, *this, product_id);
  }

 private:
  std::shared_ptr<state::AppState> state_;
  runtime::BlockingPool& pool_;
  runtime::async::SystemTimerClock clock_;
};

}  // namespace

std::shared_ptr<Environment> agent_environment(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                               boost::asio::any_io_executor executor) {
  return std::make_shared<AgentEnvironment>(std::move(state), pool, std::move(executor));
}

}  // namespace duskline::background_download
