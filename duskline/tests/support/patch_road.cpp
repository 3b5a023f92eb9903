/*
 * Sets the stage for a foreground patch and then drives and watches it. The catalogue and the
 * install are prepared first; start_patch then registers the request and spawns the task, and
 * pause_patch cancels that same request by kind and product. ScriptedPatcher decides how each
 * patch call ends, and StateLog collects from its own thread the states the product passes
 * through. Both are used from more than one thread, so their records are kept under a mutex.
 */
#include "duskline/tests/support/patch_road.hpp"

#include <boost/asio/use_future.hpp>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/async/task.hpp"
#include "testing/support/temp_dir.hpp"

namespace patch_road {

namespace {

json resolved(const Module& m, const std::string& group) {
  json out = {{"module_id", m.id}, {"module_slug", m.slug}, {"background", m.background}, {"endpoint_group_id", group}};
  // An empty id means no manifest, and the key is then absent instead of holding an empty string.
  if (!m.manifest_id.empty()) out["manifest_id"] = m.manifest_id;
  return out;
}

constexpr std::string_view kGroup = "99999999-0000-4000-8000-000000000000";

}  // namespace

json catalogue(const std::string& product, const std::string& slug, const std::vector<Module>& offered,
               const std::vector<std::vector<Module>>& resolves, const std::vector<std::vector<Module>>& states,
               const std::vector<std::string>& base_urls) {
  json modules = json::array();
  for (const auto& m : offered)
    modules.push_back({{"module_id", m.id}, {"module_slug", m.slug}, {"name", m.slug}, {"description", "d"}, {"background", m.background}});
  json detail = {{"product", {{"id", product}, {"slug", slug}, {"name", slug}, {"description", "D"}, {"product_profile", "Live"}}},
                 {"modules", modules}};
  json answers = json::array();
  // Each inner vector becomes one whole answer: resolves of {{a}, {a, b}} gives two, the first
  // with one module and the second with both. An empty inner vector still gives an answer, with an
  // empty module list and the endpoint group.
  for (const auto& r : resolves) {
    json listed = json::array();
    for (const auto& m : r) listed.push_back(resolved(m, std::string(kGroup)));
    answers.push_back({{"product_id", product}, {"product_slug", slug}, {"product_profile", "Live"}, {"modules", listed},
                       {"endpoint_groups", json::array({{{"endpoint_group_id", kGroup}, {"base_urls", base_urls}}})}});
  }
  json manifest_states = json::array();
  for (const auto& s : states) {
    json listed = json::array();
    for (const auto& m : s) {
      json entry = {{"module_id", m.id}, {"module_slug", m.slug}, {"background", m.background}};
      // The manifest state names this key active_manifest_id, where the resolve answer calls it
      // manifest_id.
      if (!m.manifest_id.empty()) entry["active_manifest_id"] = m.manifest_id;
      listed.push_back(entry);
    }
    manifest_states.push_back({{"product_id", product}, {"modules", listed}});
  }
  return {{"products", json::array({{{"id", product}, {"detail", detail}, {"resolve", answers}, {"manifest_state", manifest_states}}})}};
}

void write_install(const std::filesystem::path& data_root, const std::filesystem::path& root,
                   const duskline::install_metadata::InstallMetadata& metadata) {
  std::filesystem::create_directories(root);
  testing_support::write_file(duskline::install_metadata::marker_path(root),
                              duskline::install_metadata::serialize_install_metadata(metadata).value());
  // The list is built from this root alone and earlier entries are not read back, so calls for
  // several roots do not add up to one list.
  testing_support::write_file(duskline::state::installs_file_path(data_root),
                              duskline::state::serialize_installs({root.string()}).value());
}

duskline::api::handlers::patch_request::EnsureDependencies no_dependencies() {
  // The lambda captures nothing, so the coroutine does not depend on the lambda object still being
  // there when it runs.
  return [](const duskline::operations::patch::PatchContext&, runtime::CancellationToken, const std::string&,
            const runtime::Uuid&) -> boost::asio::awaitable<duskline::errors::AgentResult<void>> {
    co_return duskline::errors::AgentResult<void>{};
  };
}

std::future<void> start_patch(boost::asio::any_io_executor executor, duskline::operations::patch::PatchContext context,
                              const runtime::Uuid& product, bool repair,
                              duskline::api::handlers::patch_request::EnsureDependencies ensure) {
  using duskline::patcher_worker::WorkerOperationKind;
  // Refers to the state itself and not to the context, which is moved into the task input below.
  auto& state = *context.state;
  // Registering before the spawn means a pause_patch made right after this call already has a
  // request to cancel, even if the task has not run yet.
  auto request = state.patcher_worker.register_request(WorkerOperationKind::Patch, product.bytes);
  state.patcher_worker.cancel_request(WorkerOperationKind::CheckBackground, product.bytes);
  state.patcher_worker.preempt_background();
  // Set before the spawn, so it cannot overwrite a status that the running task has set.
  state.patch_state->set_status(product.bytes, duskline::patch_state::ProductStatus::CheckingForUpdate);
  duskline::api::handlers::patch_request::TaskInput input{std::move(request), std::move(context), product, repair, std::move(ensure)};
  return runtime::async::co_spawn(executor, duskline::api::handlers::patch_request::run(std::move(input)), boost::asio::use_future);
}

void pause_patch(duskline::state::AppState& state, const runtime::Uuid& product) {
  state.patch_state->update_in_place(product.bytes, [](duskline::patch_state::ProductState& s) {
    // A product that is not active, for example one whose patch has already ended, keeps its
    // status, progress and error.
    if (!duskline::patch_state::is_active(s.state)) return false;
    s.state = duskline::patch_state::ProductStatus::Canceling;
    s.progress.reset();
    s.error.reset();
    return true;
  });
  // Cancelled after the status change, so a task that reacts to the cancellation finds canceling
  // already set. This runs even when the status was left alone.
  state.patcher_worker.cancel_request(duskline::patcher_worker::WorkerOperationKind::Patch, product.bytes);
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the deadline, so it runs at least once, and a slow condition
  // can stretch the wait past the limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

StateLog::StateLog(duskline::state::AppState& state, const runtime::Uuid& product) {
  auto cell = state.patch_state->channel(product.bytes);
  // The starting version is read here, on the caller's thread. Read inside the new thread, it
  // could already include a state published after the constructor returned, and that state would
  // be missed.
  thread_ = std::thread([this, cell, version = cell->version()]() mutable {
    while (!stop_.load()) {
      const auto now = cell->version();
      if (now != version) {
        // The version is noted before the state is fetched. If a publish falls between the two,
        // the newer state is stored now and again on the next pass; the other order could lose it.
        version = now;
        auto s = cell->get();
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(s));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

StateLog::~StateLog() {
  // The flag must be set before the join, or the loop would not end. Joining here also keeps the
  // thread from touching the mutex and the list after they are destroyed.
  stop_ = true;
  thread_.join();
}

std::vector<duskline::patch_state::ProductState> StateLog::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<duskline::patch_state::ProductStatus> StateLog::statuses() const {
  std::vector<duskline::patch_state::ProductStatus> out;
  // Only neighbours are merged: the states A, A, B, A give A, B, A. Progress updates within one
  // status therefore count once, while a return to an earlier status still shows.
  for (const auto& s : seen())
    if (out.empty() || out.back() != s.state) out.push_back(s.state);
  return out;
}

void ScriptedPatcher::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
}

void ScriptedPatcher::hold_next() {
  std::lock_guard lock(mutex_);
  // Arms a single hold: the next patch call takes it and clears the flag, and calls after that run
  // through.
  hold_ = true;
}

void ScriptedPatcher::release() {
  std::shared_ptr<runtime::async::Completion<bool>> gate;
  {
    std::lock_guard lock(mutex_);
    // The gate is copied under the lock and set outside it, so a coroutine that resumes at once
    // can take the mutex. A gate exists only once a patch call has taken the hold, so a test
    // should wait for holding() before releasing.
    gate = gate_;
  }
  if (gate) gate->set(true);
}

std::vector<patcher::patch::updater::PatchRequestParameters> ScriptedPatcher::patches() const {
  std::lock_guard lock(mutex_);
  return patches_;
}

boost::asio::awaitable<patcher::patch::PatcherResult<duskline::patcher_worker::CheckOutcome>> ScriptedPatcher::check(
    const duskline::patcher_worker::CheckParameters&, runtime::CancellationToken) {
  co_return std::unexpected(patcher::patch::PatcherError::invalid_state("no checks here"));
}

boost::asio::awaitable<patcher::patch::PatcherResult<void>> ScriptedPatcher::patch(
    const patcher::patch::updater::PatchRequestParameters& p, runtime::CancellationToken token) {
  std::shared_ptr<runtime::async::Completion<bool>> gate;
  Reply reply;
  {
    // The lock covers only this block and is never kept across the co_await. The reply is taken
    // here, before the hold, so replies follow the order in which calls arrive and a script() made
    // during a hold does not alter the held call's answer.
    std::lock_guard lock(mutex_);
    patches_.push_back(p);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.erase(replies_.begin());
    }
    if (hold_) {
      hold_ = false;
      gate_ = gate = std::make_shared<runtime::async::Completion<bool>>();
    }
  }
  if (gate) {
    // Cancelling opens the gate too, so a held patch does not wait for a release() that may not
    // come. The value passed to the gate is not read; the token check below tells the two cases
    // apart.
    auto on_cancel = token.on_cancel([gate] { gate->set(false); });
    holding_ = true;
    co_await runtime::async::Completion<bool>::wait(gate);
    holding_ = false;
  }
  // Cancellation wins over the scripted reply, which has been used up by then. It also applies to
  // a call that was not held.
  if (token.is_cancelled()) co_return std::unexpected(patcher::patch::PatcherError::cancelled());
  if (reply) co_return reply();
  co_return patcher::patch::PatcherResult<void>{};
}

}  // namespace patch_road
