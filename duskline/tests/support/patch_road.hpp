#pragma once
// Helpers of the foreground patch road's tests: the registry double's
// catalogue for one product, an install written the way the agent keeps it
// (installs file and marker), the patch task started and paused the way the
// patch routes do, and a patcher whose patch calls are recorded, held and
// answered by the test.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "duskline/api/handlers/patch_request/task.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/patcher_worker/command.hpp"
#include "runtime/async/completion.hpp"

namespace patch_road {

using nlohmann::json;

struct Module {
  std::string id;    // UUID text
  std::string slug;
  std::string manifest_id;  // empty: none
  bool background = false;
};

// One product with `modules` offered by the detail, resolved to `resolves`
// in turn (the last repeating) and reporting `states` in turn as its
// manifest state; every module in endpoint group `group` over `base_urls`.
json catalogue(const std::string& product, const std::string& slug, const std::vector<Module>& offered,
               const std::vector<std::vector<Module>>& resolves, const std::vector<std::vector<Module>>& states,
               const std::vector<std::string>& base_urls);

// Writes `root`'s marker and lists it in `data_root`'s installs file.
void write_install(const std::filesystem::path& data_root, const std::filesystem::path& root,
                   const duskline::install_metadata::InstallMetadata& metadata);

// The dependency step of a product without runtime dependencies.
duskline::api::handlers::patch_request::EnsureDependencies no_dependencies();

// Registers the Patch request, cancels the product's background check,
// preempts background downloads, sets checking_for_update and spawns the
// task on `executor`; the future is ready when the task has ended.
std::future<void> start_patch(boost::asio::any_io_executor executor, duskline::operations::patch::PatchContext context,
                              const runtime::Uuid& product, bool repair,
                              duskline::api::handlers::patch_request::EnsureDependencies ensure = no_dependencies());

// The pause route: an active status becomes canceling (progress and error
// cleared), and the product's Patch request is cancelled.
void pause_patch(duskline::state::AppState& state, const runtime::Uuid& product);

// Polls `condition` every millisecond for up to 60 s.
bool eventually(const std::function<bool()>& condition);

// Every state the product's cell publishes, collected on a thread of its own.
class StateLog {
 public:
  StateLog(duskline::state::AppState& state, const runtime::Uuid& product);
  ~StateLog();
  std::vector<duskline::patch_state::ProductState> seen() const;
  std::vector<duskline::patch_state::ProductStatus> statuses() const;

 private:
  mutable std::mutex mutex_;
  std::vector<duskline::patch_state::ProductState> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A patcher whose patch calls are recorded; each answers with the next
// scripted reply (success when none is left), optionally after being held
// until release() or its token fires.
class ScriptedPatcher final : public duskline::patcher_worker::PatcherBackend {
 public:
  using Reply = std::function<patcher::patch::PatcherResult<void>()>;
  void script(std::vector<Reply> replies);
  void hold_next();
  void release();
  bool holding() const { return holding_.load(); }
  std::vector<patcher::patch::updater::PatchRequestParameters> patches() const;

  boost::asio::awaitable<patcher::patch::PatcherResult<duskline::patcher_worker::CheckOutcome>> check(
      const duskline::patcher_worker::CheckParameters&, runtime::CancellationToken) override;
  boost::asio::awaitable<patcher::patch::PatcherResult<void>> patch(const patcher::patch::updater::PatchRequestParameters& p,
                                                                   runtime::CancellationToken token) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<patcher::patch::updater::PatchRequestParameters> patches_;
  std::shared_ptr<runtime::async::Completion<bool>> gate_;
  bool hold_ = false;
  std::atomic<bool> holding_{false};
};

}  // namespace patch_road
