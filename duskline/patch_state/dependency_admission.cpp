// The state changes that start and stop a foreground operation: the idle
// test and the start as one step, the pause, and the recorded failure.
#include "duskline/errors/classification.hpp"
#include "duskline/patch_state/manager.hpp"
#include "runtime/log.hpp"
#include "runtime/uuid.hpp"

namespace duskline::patch_state {

namespace {
constexpr std::string_view kAdmissionTarget = "duskline::patch_state::manager::dependency_admission";

std::string product_text(const ProductId& id) { return runtime::Uuid{id}.to_string(); }
}  // namespace

// The idle test and the change of state happen in one modify call under mutex_, so two callers
// cannot both find the product idle and both start.
bool PatchStateManager::begin_operation_if_idle(const ProductId& product, ProductStatus status) {
  std::lock_guard lock(mutex_);
  const bool started = channel(product)->modify([&](ProductState& s) {
    // An operation already under way wins: its state stays as it is and the caller gets false.
    if (is_active(s.state)) return false;
    // What set_status publishes: the game flag and the background and
    // download parts stay, the rest goes.
    s.state = status;
    s.error.reset();
    s.progress.reset();
    s.download_estimate.reset();
    s.game_ready = false;
    return true;
  });
  if (started) {
    // The status passed in need not be an active one; for an inactive one the product's active
    // record is ended instead.
    if (is_active(status)) start_active_locked(product);
    else end_active_locked(product);
  }
  return started;
}

CancellationStart PatchStateManager::begin_patch_cancellation(const ProductId& product) {
  runtime::log::Span span(runtime::log::Level::Info, kAdmissionTarget, "begin_patch_cancellation",
                          {runtime::log::Field("product_id", product_text(product))});
  std::lock_guard lock(mutex_);
  auto cell = find_channel(product);
  if (!cell) return CancellationStart::NotActive;
  auto outcome = CancellationStart::NotActive;
  // The lambda returns whether it changed the state, and the answer for the caller travels
  // separately in outcome. A second request during Canceling thus reports Canceling again without
  // changing anything.
  const bool changed = cell->modify([&](ProductState& s) {
    switch (s.state) {
      case ProductStatus::InstallingDependencies:
        outcome = CancellationStart::DependenciesInstalling;
        return false;
      case ProductStatus::Canceling:
        outcome = CancellationStart::Canceling;
        return false;
      case ProductStatus::Updating:
      case ProductStatus::Repairing:
      case ProductStatus::CheckingForUpdate: {
        // Starting from a fresh state drops progress, error and the other parts of the old
        // operation; only the game flag is carried over.
        ProductState next;
        next.state = ProductStatus::Canceling;
        next.game_running = s.game_running;
        s = std::move(next);
        outcome = CancellationStart::Canceling;
        return true;
      }
      default:
        return false;
    }
  });
  if (changed) start_active_locked(product);
  return outcome;
}

bool PatchStateManager::is_paused_or_canceling(const ProductId& product) const {
  const auto status = snapshot(product).state;
  return status == ProductStatus::Paused || status == ProductStatus::Canceling;
}

// A Cancelled error ends in Paused only if the product is already Paused or Canceling. The same
// error during Updating, say, is recorded as a failure with OutOfDate.
void PatchStateManager::fail_with_error(const ProductId& product, const errors::AgentError& error) {
  const auto code = errors::error_code_for(error);
  if (code == errors::ErrorCode::Cancelled && is_paused_or_canceling(product)) {
    set_status(product, ProductStatus::Paused);
    return;
  }
  {
    // The lock covers just the active record and is released before the new state is published.
    std::lock_guard lock(mutex_);
    end_active_locked(product);
  }
  ProductState next;
  next.state = ProductStatus::OutOfDate;
  next.error = errors::CodedError{code, error.alternate(), std::nullopt};
  if (auto cell = find_channel(product)) next.game_running = cell->read([](const ProductState& s) { return s.game_running; });
  publish(product, std::move(next));
}

}  // namespace duskline::patch_state
