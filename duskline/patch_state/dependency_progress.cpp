// PatchStateManager::report_dependency_progress: the runtime-dependency
// installation's progress, sampled and throttled in the active record.

#include <cmath>
#include <limits>

#include "duskline/patch_state/manager.hpp"

namespace duskline::patch_state {
namespace {

// Zeros stand for "no estimate".
struct Rates {
  double speed_mbps = 0;
  std::uint64_t remaining_ms = 0;
};

// Averages over the whole ring, oldest to newest. For 0 bytes at 0 s and 5,000,000 at 2 s the rate
// is 2,500,000 bytes/s, or 20 Mbps; with 25,000,000 bytes left, remaining_ms is 10,000.
Rates derive(const ProgressSampleRing& ring, std::uint64_t total_bytes, std::uint64_t downloaded_bytes) {
  if (ring.size() < 2) return {};
  const auto& oldest = ring.oldest();
  const auto& newest = ring.newest();
  const double span = newest.instant > oldest.instant
                          ? std::chrono::duration<double>(newest.instant - oldest.instant).count()
                          : 0.0;
  // The values are unsigned, so a count that went backwards must give 0 here instead of wrapping
  // round to a huge difference.
  const double delta = newest.value > oldest.value ? static_cast<double>(newest.value - oldest.value) : 0.0;
  // Samples less than a millisecond apart give no rates, which also keeps a zero span out of the
  // division.
  if (span < 0.001) return {};
  Rates r;
  const double rate = delta / span;
  r.speed_mbps = rate * 8 / 1'000'000;
  if (rate >= 1) {
    const double left = total_bytes > downloaded_bytes ? static_cast<double>(total_bytes - downloaded_bytes) : 0.0;
    const double ms = left / rate * 1000;
    // Casting a double too large for the integer type is undefined, so the value is capped first.
    if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) r.remaining_ms = std::numeric_limits<std::uint64_t>::max();
    else if (ms > 0) r.remaining_ms = static_cast<std::uint64_t>(ms);
  }
  return r;
}

}  // namespace

void PatchStateManager::report_dependency_progress(const ProductId& product, double overall_progress,
                                                   std::uint64_t total_bytes, std::uint64_t downloaded_bytes) {
  ProductProgress progress;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    // Samples taken for another product would distort the rates, so a change of product clears
    // them and restarts the publishing interval.
    if (active_.foreground_product != product) {
      active_.foreground_product = product;
      active_.background_product.reset();
      active_.dependency_samples.clear();
      active_.estimator.download_samples.clear();
      active_.estimator.read_samples.clear();
      active_.estimator.stage = -1;
      active_.last_publish = now;
    }
    auto cell = find_channel(product);
    std::optional<ProductState> current;
    if (cell) current = cell->get();
    // A report that finds the product in another state, such as Canceling, ends here before its
    // sample is taken. A product without a channel goes on.
    if (current && current->state != ProductStatus::CheckingForUpdate &&
        current->state != ProductStatus::InstallingDependencies)
      return;
    active_.dependency_samples.push(downloaded_bytes, now);
    const auto rates = derive(active_.dependency_samples, total_bytes, downloaded_bytes);
    progress.overall_progress = overall_progress;
    progress.total_bytes_to_download = total_bytes;
    progress.total_bytes_downloaded = downloaded_bytes;
    progress.current_speed_mbps = rates.speed_mbps;
    progress.total_time_remaining_ms = rates.remaining_ms;
    progress.repair_progress = 0;

    bool worth = !current || !current->progress || current->state != ProductStatus::InstallingDependencies;
    if (!worth) {
      const auto& previous = *current->progress;
      // A new whole percent, a figure leaving zero or a speed dropping to zero is published at
      // once; smaller changes wait until a second has passed since the last publication.
      worth = whole_percent(previous.overall_progress) != whole_percent(overall_progress) ||
              whole_percent(previous.repair_progress) != 0 ||
              (downloaded_bytes != 0 && previous.total_bytes_downloaded == 0) ||
              (total_bytes != 0 && previous.total_bytes_to_download == 0) ||
              (rates.remaining_ms != 0 && previous.total_time_remaining_ms == 0) ||
              (previous.current_speed_mbps > 0 && rates.speed_mbps == 0) ||
              (now > active_.last_publish && now - active_.last_publish >= std::chrono::seconds(1));
    }
    // The sample is already in the ring, so a report held back here still counts towards later
    // rates.
    if (!worth) return;
    active_.last_publish = now;
  }
  ProductState next;
  next.state = ProductStatus::InstallingDependencies;
  next.progress = progress;
  next.game_ready = false;
  if (auto cell = find_channel(product)) next.game_running = cell->read([](const ProductState& s) { return s.game_running; });
  publish(product, std::move(next));
}

}  // namespace duskline::patch_state
