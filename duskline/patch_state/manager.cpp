/*
 * Turns patcher progress events and status requests into published ProductState values. The
 * handler registered by create passes progress events to handle_progress, which sends them to the
 * background product if one is set and otherwise to the foreground one; the estimator supplies the
 * speed, the download pass the totals, and the result goes into the product's cell. mutex_ guards
 * the active record, generations_mutex_ the generation counters. publish and set_background_state
 * can take mutex_ themselves, so they must be called without it, while methods ending in _locked
 * need it held.
 */
#include "duskline/patch_state/manager.hpp"

#include <cmath>

namespace duskline::patch_state {

namespace ev = ::patcher::events;
using std::chrono::nanoseconds;

std::optional<ProgressReading> progress_reading(const ev::PatchEvent& event) {
  const auto* p = std::get_if<ev::event::Progress>(&event);
  if (!p) return std::nullopt;
  ProgressReading r;
  r.percent = p->percent;
  r.download_bytes = static_cast<std::int64_t>(p->download_bytes_done);
  r.download_total_bytes = static_cast<std::int64_t>(p->download_bytes_total);
  // The read figures carry the patcher's write counters, and the repair figures its rebuild
  // counters.
  r.read_bytes = static_cast<std::int64_t>(p->write_bytes_done);
  r.read_total_bytes = static_cast<std::int64_t>(p->write_bytes_total);
  r.repair_done = static_cast<std::int64_t>(p->rebuild_bytes_done);
  r.repair_total = static_cast<std::int64_t>(p->rebuild_bytes_total);
  r.stage = static_cast<std::int32_t>(p->stage);
  return r;
}

PatchStateManager::PatchStateManager(const runtime::Clock& clock) : clock_(clock) {
  active_.last_publish = clock_.now();
}

std::shared_ptr<PatchStateManager> PatchStateManager::create(std::shared_ptr<ev::EventEmitter> events,
                                                             const runtime::Clock& clock) {
  std::shared_ptr<PatchStateManager> manager(new PatchStateManager(clock));
  if (events) {
    // A strong pointer here would let the handler keep the manager alive, and the destructor that
    // removes the handler would not run.
    std::weak_ptr<PatchStateManager> weak = manager;
    manager->registration_ = events->insert(ev::make_handler([weak](const ev::PatchEvent& event) {
      auto reading = progress_reading(event);
      if (!reading) return;
      if (auto m = weak.lock()) m->handle_progress(*reading);
    }));
  }
  return manager;
}

PatchStateManager::~PatchStateManager() { ev::remove(registration_); }

ProductState PatchStateManager::snapshot(const ProductId& product) const {
  auto cell = find_channel(product);
  return cell ? cell->get() : ProductState{};
}

std::shared_ptr<StateCell> PatchStateManager::channel(const ProductId& product) {
  if (auto cell = products_.get(product)) return *cell;
  return products_.get_or_insert(product, std::make_shared<StateCell>());
}

std::shared_ptr<StateCell> PatchStateManager::find_channel(const ProductId& product) const {
  auto cell = products_.get(product);
  return cell ? *cell : nullptr;
}

// A foreground start displaces any background product. Old samples are cleared so that the
// previous operation's speed does not enter the new one; the download passes stay, since they add
// up over several operations.
void PatchStateManager::start_active_locked(const ProductId& product) {
  active_.foreground_product = product;
  active_.background_product.reset();
  active_.dependency_samples.clear();
  active_.estimator.download_samples.clear();
  active_.estimator.read_samples.clear();
  active_.estimator.stage = -1;
  active_.last_publish = clock_.now();
}

// The samples and the background product stay as they are; the next start clears them.
void PatchStateManager::end_active_locked(const ProductId& product) {
  // Only this product's own operation ends: another product's status change
  // (an install route marking its estimate pending) must not freeze the
  // progress of the product that is patching.
  if (active_.foreground_product == product) active_.foreground_product.reset();
}

void PatchStateManager::publish(const ProductId& product, ProductState state) {
  // Work has stopped, so progress closes an open foreground segment and its bytes become
  // committed. An active state, or one that brings its own download figures, skips this and does
  // not take the mutex.
  if (!is_active(state.state) && !state.download) {
    std::lock_guard lock(mutex_);
    state.download = download_pass::progress(active_.download_passes, product, false);
  }
  channel(product)->modify([&](ProductState& current) {
    // Taken from the cell before the assignment below overwrites it, so whatever `state` carried
    // as background is dropped. The old download figures survive only where the new state has
    // none.
    state.background = std::move(current.background);
    if (!state.download) state.download = current.download;
    current = std::move(state);
    return true;
  });
}

void PatchStateManager::set_status(const ProductId& product, ProductStatus status) {
  {
    // The scope ends before publish, which locks the same non-recursive mutex for an inactive
    // status.
    std::lock_guard lock(mutex_);
    if (is_active(status)) start_active_locked(product);
    else end_active_locked(product);
  }
  ProductState next;
  next.state = status;
  // The new state starts from defaults, so without this copy a status change would lose the game
  // flag.
  if (auto cell = find_channel(product)) next.game_running = cell->read([](const ProductState& s) { return s.game_running; });
  publish(product, std::move(next));
}

void PatchStateManager::set_download_estimate(const ProductId& product, std::optional<DownloadEstimate> estimate) {
  auto cell = find_channel(product);
  if (!cell) return;
  cell->modify([&](ProductState& s) {
    s.download_estimate = estimate;
    return true;
  });
}

void PatchStateManager::ensure_entry(const ProductId& product, ProductStatus status,
                                     std::optional<DownloadEstimate> estimate) {
  // An existing entry keeps its state, whatever the arguments say.
  if (products_.contains(product)) return;
  ProductState initial;
  initial.state = status;
  if (status == ProductStatus::OutOfDate) initial.download_estimate = estimate;
  products_.insert(product, std::make_shared<StateCell>(std::move(initial)));
}

bool PatchStateManager::replace_status_if(const ProductId& product, ProductStatus expected, ProductStatus next) {
  // Held from the test to the start of the operation, so the active record and the status change
  // as one step for others taking this mutex. The background state and the game flag are kept.
  std::lock_guard lock(mutex_);
  auto cell = find_channel(product);
  if (!cell) return false;
  const bool replaced = cell->modify([&](ProductState& s) {
    if (s.state != expected) return false;
    s.progress.reset();
    s.download_estimate.reset();
    s.download.reset();
    s.error.reset();
    s.game_ready = false;
    s.state = next;
    return true;
  });
  if (replaced) start_active_locked(product);
  return replaced;
}

bool PatchStateManager::update_patch_request(const ProductId& product, const PatchRequestOutcome& outcome) {
  std::lock_guard lock(mutex_);
  auto cell = find_channel(product);
  if (!cell) return false;
  // Tells whether the outcome fitted a running operation, not whether the state changed: in
  // canceling, an outcome of any kind moves the product to paused, yet false is returned.
  bool result = false;
  std::optional<ProductStatus> changed_to;
  cell->modify([&](ProductState& s) {
    using S = ProductStatus;
    std::optional<S> next;
    std::optional<errors::CodedError> error;
    bool ready = false;
    switch (s.state) {
      case S::Canceling:
        next = S::Paused;
        break;
      case S::InstallingDependencies:
      case S::CheckingForUpdate:
        // Completed is not handled in these two states, so it leaves `next` empty and the product
        // unchanged.
        if (std::holds_alternative<PreparationComplete>(outcome)) next = S::Updating;
        // The comma puts both assignments under the if, so the error is set only on failure.
        if (const auto* f = std::get_if<Failed>(&outcome)) next = S::OutOfDate, error = f->error;
        result = next.has_value();
        break;
      case S::Updating:
      case S::Repairing:
        if (const auto* c = std::get_if<Completed>(&outcome)) {
          // With up_to_date false the product returns to checking_for_update, and
          // start_active_locked below gives the next round fresh samples.
          next = c->up_to_date ? S::UpToDate : S::CheckingForUpdate;
          ready = c->up_to_date;
        }
        if (const auto* f = std::get_if<Failed>(&outcome)) next = S::OutOfDate, error = f->error;
        result = next.has_value();
        break;
      default:
        break;
    }
    // Nothing is published, and changed_to stays empty, so the active record is left alone as
    // well.
    if (!next) return false;
    s.state = *next;
    s.progress.reset();
    s.download_estimate.reset();
    s.download.reset();
    s.error = std::move(error);
    s.game_ready = ready;
    changed_to = *next;
    return true;
  });
  if (changed_to) {
    if (*changed_to == ProductStatus::Updating || *changed_to == ProductStatus::CheckingForUpdate)
      start_active_locked(product);
    else
      end_active_locked(product);
  }
  return result;
}

std::uint64_t PatchStateManager::state_generation(const ProductId& product) const {
  std::lock_guard lock(generations_mutex_);
  auto it = generations_.find(product);
  return it == generations_.end() ? 0 : it->second;
}

void PatchStateManager::mark_estimate_pending(const ProductId& product) {
  {
    std::lock_guard lock(generations_mutex_);
    // Raised before the status changes: a reader that began at generation 4 fails its test once
    // this makes it 5, so its old result cannot land on the new status. The scope ends first
    // because set_status takes the other mutex.
    ++generations_[product];
  }
  set_status(product, ProductStatus::OutOfDate);
}

void PatchStateManager::begin_background_download(const ProductId& product) {
  {
    std::lock_guard lock(mutex_);
    active_.foreground_product.reset();
    active_.background_product = product;
    // The run going on joins the pass's totals, so the background download
    // starts a segment of its own.
    (void)download_pass::progress(active_.download_passes, product, false);
    (void)download_pass::progress(active_.download_passes, product, true);
    active_.dependency_samples.clear();
    active_.estimator.download_samples.clear();
    active_.estimator.read_samples.clear();
    active_.estimator.stage = -1;
    active_.last_publish = clock_.now();
  }
  // Starts without progress, which makes the first event due for publication at once in
  // handle_background_locked.
  set_background_state(product, BackgroundDownloadState{BackgroundDownloadStatus::Downloading, std::nullopt, std::nullopt});
}

namespace {

// Field by field, the floating-point ones as numbers: a NaN never equals.
bool same_progress(const std::optional<ProductProgress>& a, const std::optional<ProductProgress>& b) {
  if (!a || !b) return !a && !b;
  return a->overall_progress == b->overall_progress && a->total_bytes_to_download == b->total_bytes_to_download &&
         a->total_bytes_downloaded == b->total_bytes_downloaded && a->current_speed_mbps == b->current_speed_mbps &&
         a->total_time_remaining_ms == b->total_time_remaining_ms && a->repair_progress == b->repair_progress;
}

bool same_error(const std::optional<errors::CodedError>& a, const std::optional<errors::CodedError>& b) {
  if (!a || !b) return !a && !b;
  return a->code == b->code && a->message == b->message && a->context == b->context;
}

bool same_background(const std::optional<BackgroundDownloadState>& a, const std::optional<BackgroundDownloadState>& b) {
  if (!a || !b) return !a && !b;
  return a->state == b->state && same_progress(a->progress, b->progress) && same_error(a->error, b->error);
}

}  // namespace

void PatchStateManager::set_background_state(const ProductId& product, std::optional<BackgroundDownloadState> state) {
  std::optional<ProductProgress> figures;
  // Any state but downloading, or none, ends the background work and closes its segment. While
  // downloading, `figures` stays empty and the cell's download figures are left alone.
  if (!state || state->state != BackgroundDownloadStatus::Downloading) {
    std::lock_guard lock(mutex_);
    if (active_.background_product == product) active_.background_product.reset();
    figures = download_pass::progress(active_.download_passes, product, true);
  }
  auto cell = find_channel(product);
  if (!cell) return;
  // One publication, counted as two versions; nothing when nothing visible changed.
  cell->modify(
      [&](ProductState& s) {
        const bool download_changed = figures && !same_progress(s.download, figures);
        const bool background_changed = !same_background(s.background, state);
        if (!download_changed && !background_changed) return false;
        s.background = std::move(state);
        if (download_changed) s.download = figures;
        return true;
      },
      2);
}

bool PatchStateManager::open_download_pass(const ProductId& product, std::map<ProductId, std::string> target,
                                           std::optional<DownloadPass> stored) {
  ProductProgress progress;
  bool unknown_remaining = false;
  {
    std::lock_guard lock(mutex_);
    auto it = active_.download_passes.find(product);
    // A pass in memory with an equal target is kept and `stored` ignored. Otherwise the stored
    // pass is taken if its target matches, or else an empty one starts; either replaces the old
    // entry together with its segment.
    if (it == active_.download_passes.end() || it->second.pass.target != target) {
      PassEntry entry;
      if (stored && stored->target == target) {
        entry.pass = std::move(*stored);
      } else {
        entry.pass.target = std::move(target);
      }
      it = active_.download_passes.insert_or_assign(product, std::move(entry)).first;
    }
    progress = download_pass::report(it->second);
    const auto& e = it->second;
    // True when no remaining background bytes are recorded and no open stage 2 background segment
    // counts them itself. An open background segment of another stage is not enough.
    unknown_remaining = !e.pass.background_remaining_bytes && !(e.segment_stage == 2 && e.segment_background);
  }
  set_background_progress(product, progress);
  return unknown_remaining;
}

std::optional<DownloadPass> PatchStateManager::download_pass_snapshot(const ProductId& product) const {
  std::lock_guard lock(mutex_);
  auto it = active_.download_passes.find(product);
  if (it == active_.download_passes.end()) return std::nullopt;
  return download_pass::persisted(it->second);
}

// Drops the pass with its committed bytes, then clears the cell's download figures. Later events
// add nothing to a pass until open_download_pass makes a new one.
void PatchStateManager::download_pass_for(const ProductId& product) {
  {
    std::lock_guard lock(mutex_);
    active_.download_passes.erase(product);
  }
  set_background_progress(product, std::nullopt);
}

// Writes the state's `download`, not the progress inside its background state. Only bytes and
// percentage are compared, so a difference in speed or time left alone publishes nothing.
void PatchStateManager::set_background_progress(const ProductId& product, std::optional<ProductProgress> progress) {
  auto cell = find_channel(product);
  if (!cell) return;
  cell->modify([&](ProductState& s) {
    bool changed = false;
    if (!s.download) {
      changed = progress.has_value();
    } else if (!progress) {
      changed = true;
    } else {
      const auto& cur = *s.download;
      changed = cur.total_bytes_downloaded != progress->total_bytes_downloaded ||
                cur.total_bytes_to_download != progress->total_bytes_to_download ||
                !(cur.overall_progress == progress->overall_progress);
    }
    if (changed) s.download = progress;
    return changed;
  });
}

namespace {
bool second_elapsed(nanoseconds last_publish, nanoseconds now) {
  return now >= last_publish && now - last_publish >= std::chrono::seconds(1);
}
// Negative counters become 0 instead of huge unsigned values.
std::uint64_t u64(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }
}  // namespace

void PatchStateManager::handle_background_locked(const ProductId& product, const ProgressReading& event,
                                                 nanoseconds now) {
  // The speed found here feeds the time left in record_progress, so the order is fixed. Both run
  // before the publication test, so a withheld event still counts.
  const auto p = observe(active_.estimator, event, now);
  const auto d = download_pass::record_progress(active_.download_passes, product, true, u64(event.download_bytes),
                                                u64(event.download_total_bytes), event.stage, p.current_speed_mbps);
  auto cell = find_channel(product);
  if (!cell) return;
  const bool due = cell->read([&](const ProductState& s) {
    if (!s.background || !s.background->progress) return true;
    return visible_change(*s.background->progress, p);
  }) || second_elapsed(active_.last_publish, now);
  if (!due) return;
  active_.last_publish = now;
  cell->modify([&](ProductState& s) {
    // set_background_state changes the cell without holding mutex_, so the download may have
    // stopped since the read above; testing again inside modify keeps late progress out.
    if (!s.background || s.background->state != BackgroundDownloadStatus::Downloading) return false;
    s.background->progress = p;
    if (d) s.download = d;
    return true;
  });
}

void PatchStateManager::handle_progress(const ProgressReading& event) {
  std::unique_lock lock(mutex_);
  const auto now = clock_.now();
  if (active_.background_product) {
    handle_background_locked(*active_.background_product, event, now);
    return;
  }
  if (!active_.foreground_product) return;
  const auto product = *active_.foreground_product;
  auto cell = find_channel(product);
  std::optional<ProductState> current;
  if (cell) current = cell->get();
  // A product without a cell counts as updating, and publish then makes its cell.
  const auto status = current ? current->state : ProductStatus::Updating;
  // Events arriving while the product is canceling, paused or checking are dropped before they
  // reach the estimator or the pass.
  if (status != ProductStatus::Updating && status != ProductStatus::Repairing) return;

  const auto p = observe(active_.estimator, event, now);
  const auto d = download_pass::record_progress(active_.download_passes, product, false, u64(event.download_bytes),
                                                u64(event.download_total_bytes), event.stage, p.current_speed_mbps);
  ProductStatus next = status;
  // Stage 0 keeps the current status. A repairing product thus stays repairing at stage 0, turns
  // to updating at 1 or 2, and an updating one turns to repairing at 3.
  if (event.stage == 1 || event.stage == 2) next = ProductStatus::Updating;
  else if (event.stage != 0) next = ProductStatus::Repairing;
  const bool due = !current || !current->progress || visible_change(*current->progress, p) ||
                   (current && next != current->state) || second_elapsed(active_.last_publish, now);
  if (!due) return;
  active_.last_publish = now;
  lock.unlock();
  // Built from defaults, with only the game flag copied here; publish carries over the background
  // state, and the old download figures when `d` is empty.
  ProductState state;
  state.state = next;
  state.progress = p;
  state.download = d;
  if (auto c = find_channel(product)) state.game_running = c->read([](const ProductState& s) { return s.game_running; });
  publish(product, std::move(state));
}

}  // namespace duskline::patch_state
