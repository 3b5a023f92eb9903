#pragma once
// PatchStateManager: one ProductState per product for the life of the
// agent, each in a watch cell that wakes its watchers on every publish; the
// active record (which product's foreground or background work the patcher
// is doing, with the progress estimator's samples and the download passes);
// and per-product state generations that let long readers drop stale results.
//
// Lock order: the manager mutex or the generations mutex (never both), then
// a shard of the product map, then one cell's lock. Watchers are woken after
// the cell's lock is released. No operation awaits or fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "duskline/errors/agent_error.hpp"
#include "duskline/patch_state/download_pass.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "duskline/patch_state/progress_estimator.hpp"
#include "duskline/patch_state/sample_ring.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "runtime/async/watch_cell.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync/sharded_map.hpp"

namespace duskline::patch_state {

using StateCell = runtime::async::WatchCell<ProductState>;

struct PreparationComplete {};
struct Completed {
  bool up_to_date = false;
};
struct Failed {
  errors::CodedError error;
};
using PatchRequestOutcome = std::variant<PreparationComplete, Completed, Failed>;

// What a pause of the foreground operation found.
enum class CancellationStart : std::uint8_t { NotActive, DependenciesInstalling, Canceling };

// The active record, under the manager mutex.
struct ActiveRecord {
  ProgressSampleRing dependency_samples;
  EstimatorState estimator;  // the download and read rings and the stage
  std::chrono::nanoseconds last_publish{0};
  PassMap download_passes;
  std::optional<ProductId> foreground_product;
  std::optional<ProductId> background_product;
};

class PatchStateManager : public std::enable_shared_from_this<PatchStateManager> {
 public:
  // Creates the manager and registers its event sink (which holds a weak
  // reference to it) in `events`; the registration lives with the manager.
  static std::shared_ptr<PatchStateManager> create(std::shared_ptr<::patcher::events::EventEmitter> events,
                                                   const runtime::Clock& clock = runtime::system_clock());
  ~PatchStateManager();
  PatchStateManager(const PatchStateManager&) = delete;
  PatchStateManager& operator=(const PatchStateManager&) = delete;

  // The current state; the default state for an unknown product (no cell is made).
  ProductState snapshot(const ProductId& product) const;
  // The product's cell, made with the default state when missing.
  std::shared_ptr<StateCell> channel(const ProductId& product);
  // The product's cell if it has one.
  std::shared_ptr<StateCell> find_channel(const ProductId& product) const;

  void publish(const ProductId& product, ProductState state);
  // Sets the status and drops error, progress and estimate; an active status
  // starts the product's active operation, any other ends it when it is this
  // product's.
  void set_status(const ProductId& product, ProductStatus status);
  void set_download_estimate(const ProductId& product, std::optional<DownloadEstimate> estimate);
  void ensure_entry(const ProductId& product, ProductStatus status, std::optional<DownloadEstimate> estimate);
  bool replace_status_if(const ProductId& product, ProductStatus expected, ProductStatus next);
  // set_status(product, status) as one step with the test that the product
  // is idle, under the manager mutex: of two starters racing for one
  // product only one gets true. False (nothing changed) while its status is
  // active.
  bool begin_operation_if_idle(const ProductId& product, ProductStatus status);
  // The pause of a foreground operation: updating, repairing and
  // checking_for_update become canceling (the game flag kept, everything
  // else dropped, the active operation restarted); canceling stays;
  // installing_dependencies is left alone; any other status, or no state,
  // is not active.
  CancellationStart begin_patch_cancellation(const ProductId& product);
  // A failed foreground operation: paused when it failed as cancelled while
  // the product is paused or canceling; otherwise the active operation ends
  // and out_of_date is published with the error (code, the whole cause
  // chain as message, no context), the game flag kept.
  void fail_with_error(const ProductId& product, const errors::AgentError& error);
  bool is_paused_or_canceling(const ProductId& product) const;
  bool update_patch_request(const ProductId& product, const PatchRequestOutcome& outcome);
  std::uint64_t state_generation(const ProductId& product) const;
  void mark_estimate_pending(const ProductId& product);
  // Changes chosen fields under the cell's write lock when `fn(state&)`
  // returns true (version raised, watchers woken); false without a cell.
  template <class F>
  bool update_in_place(const ProductId& product, F&& fn) {
    auto cell = find_channel(product);
    return cell && cell->modify(std::forward<F>(fn));
  }
  // update_in_place while the product's generation is still `generation`,
  // under the generations mutex, so no writer that moves the generation
  // comes between the test and the change. False when it moved.
  template <class F>
  bool update_in_place_at_generation(const ProductId& product, std::uint64_t generation, F&& fn) {
    std::lock_guard lock(generations_mutex_);
    const auto it = generations_.find(product);
    if ((it == generations_.end() ? 0 : it->second) != generation) return false;
    return update_in_place(product, std::forward<F>(fn));
  }

  // Background downloads.
  void begin_background_download(const ProductId& product);
  void set_background_state(const ProductId& product, std::optional<BackgroundDownloadState> state);

  // Download passes.
  bool open_download_pass(const ProductId& product, std::map<ProductId, std::string> target,
                          std::optional<DownloadPass> stored);
  std::optional<DownloadPass> download_pass_snapshot(const ProductId& product) const;
  void download_pass_for(const ProductId& product);
  void set_background_progress(const ProductId& product, std::optional<ProductProgress> progress);

  // The progress sink's work for one patcher progress event.
  void handle_progress(const ProgressReading& event);

  // One progress report of a runtime-dependency installation: a sample in
  // the dependency ring, speed and time left from it, and a publication of
  // `installing_dependencies` with that progress when the change is worth
  // showing (a whole percent, a first byte count or time left, a speed
  // falling to zero, or a second since the last one). Dropped while the
  // product's status is neither checking_for_update nor
  // installing_dependencies.
  void report_dependency_progress(const ProductId& product, double overall_progress, std::uint64_t total_bytes,
                                  std::uint64_t downloaded_bytes);

  // Runs `fn(ActiveRecord&)` under the manager mutex (the dependency
  // progress reporter and tests).
  template <class F>
  auto with_active(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(active_);
  }

  const runtime::Clock& clock() const { return clock_; }

 private:
  explicit PatchStateManager(const runtime::Clock& clock);
  void start_active_locked(const ProductId& product);
  void end_active_locked(const ProductId& product);
  void handle_background_locked(const ProductId& product, const ProgressReading& event, std::chrono::nanoseconds now);

  const runtime::Clock& clock_;
  runtime::sync::ShardedMap<ProductId, std::shared_ptr<StateCell>, 16, ProductIdHash> products_;
  ::patcher::events::HandlerRegistration registration_;
  mutable std::mutex mutex_;  // the manager mutex
  ActiveRecord active_;
  mutable std::mutex generations_mutex_;
  std::unordered_map<ProductId, std::uint64_t, ProductIdHash> generations_;
};

// The sink's reading of a patcher event; none for every other variant.
std::optional<ProgressReading> progress_reading(const ::patcher::events::PatchEvent& event);

}  // namespace duskline::patch_state
