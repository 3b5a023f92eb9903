/*
 * Answers the background download code from scripts set by a test and records what it asked. The
 * test's setters and getters and the coroutines the code awaits share one mutex over all scripted
 * and recorded data. Session and preparation scripts are copied under the lock and called after it
 * is released, so a script may call back into this object, and a suspended session does not block
 * the others.
 */
#include "duskline/tests/support/background_environment.hpp"

#include "duskline/errors/coded_error.hpp"

namespace background_env {

void ScriptedEnvironment::set_manifest_state(ManifestState state) {
  std::lock_guard lock(mutex_);
  // Copied out first, because the order in which the arguments below are evaluated is not fixed
  // and the move could empty the state before its id is read.
  const auto id = state.product_id;
  manifest_states_.insert_or_assign(id, std::move(state));
}

// A missing entry is what makes the query fail, so a product that was never set fails in the same
// way.
void ScriptedEnvironment::fail_manifest_state(const runtime::Uuid& product_id) {
  std::lock_guard lock(mutex_);
  manifest_states_.erase(product_id);
}

void ScriptedEnvironment::set_game_running(const runtime::Uuid& product_id, bool running) {
  std::lock_guard lock(mutex_);
  if (running) running_.insert(product_id);
  else running_.erase(product_id);
}

// Takes effect from the next run_session; a session already running keeps its own copy.
void ScriptedEnvironment::set_session(Session session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void ScriptedEnvironment::set_prepare(Prepare prepare) {
  std::lock_guard lock(mutex_);
  prepare_ = std::move(prepare);
}

std::vector<bool> ScriptedEnvironment::preparations() const {
  std::lock_guard lock(mutex_);
  return preparations_;
}

boost::asio::awaitable<ScriptedEnvironment::Outcome> ScriptedEnvironment::prepare_background_patch(
    const runtime::Uuid&, bool game_running, const duskline::patcher_worker::RequestHandle&) {
  Prepare prepare;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script runs, so a preparation that ends in an error is listed too.
    preparations_.push_back(game_running);
    prepare = prepare_;
  }
  if (!prepare)
    co_return duskline::operations::patch::background::BackgroundPatchOutcome{
        duskline::operations::patch::background::BackgroundPatchKind::Complete, nullptr};
  co_return prepare(game_running);
}

std::vector<runtime::Uuid> ScriptedEnvironment::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<runtime::Uuid> ScriptedEnvironment::game_queries() const {
  std::lock_guard lock(mutex_);
  return game_queries_;
}

boost::asio::awaitable<duskline::errors::AgentResult<ScriptedEnvironment::ManifestState>> ScriptedEnvironment::manifest_state(
    const runtime::Uuid& product_id) {
  std::unique_lock lock(mutex_);
  auto it = manifest_states_.find(product_id);
  if (it == manifest_states_.end())
    co_return std::unexpected(duskline::errors::into_error(
        duskline::errors::CodedError{duskline::errors::ErrorCode::RegistryUnavailable, "registry unreachable", std::nullopt}));
  // Returns a copy made under the lock; later calls of the setters do not change it.
  co_return it->second;
}

// Nothing is awaited while the lock is held, so the coroutine cannot suspend with it.
boost::asio::awaitable<bool> ScriptedEnvironment::is_game_running(const runtime::Uuid& product_id) {
  std::lock_guard lock(mutex_);
  game_queries_.push_back(product_id);
  co_return running_.contains(product_id);
}

boost::asio::awaitable<bool> ScriptedEnvironment::run_session(const runtime::Uuid& product_id) {
  // This copy lives in the coroutine frame until the session ends. A script that is itself a
  // coroutine lambda reaches its captures through it, even if set_session replaces the stored one
  // meanwhile.
  Session session;
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(product_id);
    session = session_;
  }
  if (!session) co_return false;
  co_return co_await session(product_id);
}

duskline::registry_client::ProductManifestState manifest_state(const runtime::Uuid& product_id, std::vector<ModuleOffer> modules) {
  duskline::registry_client::ProductManifestState state;
  state.product_id = product_id;
  for (auto& m : modules) {
    duskline::registry_client::ProductManifestModule module;
    module.module_id = m.module_id;
    // An id whose text starts with 0100 gives the slug m0100; ids that share their first four
    // characters share a slug.
    module.module_slug = "m" + m.module_id.to_string().substr(0, 4);
    module.active_manifest_id = std::move(m.active_manifest_id);
    module.background = m.background;
    state.modules.push_back(std::move(module));
  }
  return state;
}

}  // namespace background_env
