#pragma once
// A background environment for the supervisor's and the sessions' tests: a
// manual clock, scripted manifest states and running games, and sessions
// that are recorded and answered by a script (by default: nothing
// downloaded) and preparations answered by a script. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "duskline/background_download/environment.hpp"

namespace background_env {

class ScriptedEnvironment final : public duskline::background_download::Environment {
 public:
  using ManifestState = duskline::registry_client::ProductManifestState;
  using Session = std::function<boost::asio::awaitable<bool>(const runtime::Uuid&)>;
  using Outcome = duskline::errors::AgentResult<duskline::operations::patch::background::BackgroundPatchOutcome>;
  using Prepare = std::function<Outcome(bool game_running)>;

  explicit ScriptedEnvironment(runtime::BlockingPool& pool) : pool_(pool) {}

  runtime::async::ManualTimerClock& manual_clock() { return clock_; }
  void set_manifest_state(ManifestState state);
  void fail_manifest_state(const runtime::Uuid& product_id);
  void set_game_running(const runtime::Uuid& product_id, bool running);
  void set_session(Session session);
  // Without one, a preparation finds nothing to download.
  void set_prepare(Prepare prepare);
  // The game_running of each preparation.
  std::vector<bool> preparations() const;
  std::vector<runtime::Uuid> sessions() const;
  std::vector<runtime::Uuid> game_queries() const;

  runtime::async::TimerClock& clock() override { return clock_; }
  runtime::BlockingPool& pool() override { return pool_; }
  boost::asio::awaitable<duskline::errors::AgentResult<ManifestState>> manifest_state(const runtime::Uuid& product_id) override;
  boost::asio::awaitable<bool> is_game_running(const runtime::Uuid& product_id) override;
  boost::asio::awaitable<Outcome> prepare_background_patch(const runtime::Uuid& product_id, bool game_running,
                                                           const duskline::patcher_worker::RequestHandle& request) override;
  boost::asio::awaitable<bool> run_session(const runtime::Uuid& product_id) override;

 private:
  runtime::async::ManualTimerClock clock_;
  runtime::BlockingPool& pool_;
  mutable std::mutex mutex_;
  std::map<runtime::Uuid, ManifestState> manifest_states_;
  std::set<runtime::Uuid> running_;
  std::vector<runtime::Uuid> sessions_;
  std::vector<runtime::Uuid> game_queries_;
  Session session_;
  Prepare prepare_;
  std::vector<bool> preparations_;
};

// A manifest state with one module per entry: {module id, background, active manifest id}.
struct ModuleOffer {
  runtime::Uuid module_id;
  bool background = true;
  std::optional<std::string> active_manifest_id;
};
duskline::registry_client::ProductManifestState manifest_state(const runtime::Uuid& product_id, std::vector<ModuleOffer> modules);

}  // namespace background_env
