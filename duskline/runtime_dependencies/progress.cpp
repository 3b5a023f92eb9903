/*
 * Turns the events of sequential installs into one percentage and two byte counts for the patch
 * state manager. Each dependency goes from begin_dependency through its download to
 * finish_dependency, and the current_ fields describe only that one. Totals are adjusted by
 * differences, so repeated events do not count the same bytes twice.
 */
#include "duskline/runtime_dependencies/progress.hpp"

#include <algorithm>

namespace duskline::runtime_dependencies {

PendingDependencyProgress PendingDependencyProgress::start(std::shared_ptr<patch_state::PatchStateManager> manager,
                                                           patch_state::ProductId product, std::uint64_t dependency_count,
                                                           std::uint64_t total_bytes) {
  PendingDependencyProgress progress(std::move(manager), product, dependency_count, total_bytes);
  progress.report();
  return progress;
}

// Each dependency has an equal share, half for the download and half for the install. With 1 of 4
// completed and 30 of 60 bytes counted, (1 + 0.25) / 4 gives 31.25. An unknown size of 0 adds
// nothing and avoids a division by zero; the dependency count must not be 0.
double PendingDependencyProgress::overall_progress() const {
  double fraction = 0;
  if (current_download_done_) fraction = 0.5;
  else if (current_size_ != 0)
    fraction = std::min(1.0, static_cast<double>(current_counted_) / static_cast<double>(current_size_)) * 0.5;
  const double percent = (static_cast<double>(completed_) + fraction) / static_cast<double>(dependency_count_) * 100;
  return std::clamp(percent, 0.0, 100.0);
}

void PendingDependencyProgress::report() {
  manager_->report_dependency_progress(product_, overall_progress(), total_bytes_, downloaded_bytes_);
}

void PendingDependencyProgress::begin_dependency(std::uint64_t expected_size, bool cached) {
  current_size_ = expected_size;
  current_counted_ = cached ? expected_size : 0;
  current_download_done_ = cached;
  report();
}

// Only growth counts: 120 bytes against an expected 100 add 20 to the total.
void PendingDependencyProgress::record_download_length(std::uint64_t length) {
  if (length <= current_size_) return;
  total_bytes_ += length - current_size_;
  current_size_ = length;
  report();
}

void PendingDependencyProgress::record_received(std::uint64_t received) {
  if (received > current_size_) {
    total_bytes_ += received - current_size_;
    current_size_ = received;
  }
  if (received > current_counted_) downloaded_bytes_ += received - current_counted_;
  current_counted_ = received;
  report();
}

void PendingDependencyProgress::reset_download() {
  // The minimum keeps the unsigned count from wrapping below zero.
  downloaded_bytes_ -= std::min(downloaded_bytes_, current_counted_);
  current_counted_ = 0;
  current_download_done_ = false;
  report();
}

void PendingDependencyProgress::finish_download() {
  // Adds only the bytes not yet counted, so 90 of 100 received adds 10.
  if (current_size_ > current_counted_) downloaded_bytes_ += current_size_ - current_counted_;
  current_counted_ = current_size_;
  current_download_done_ = true;
  report();
}

void PendingDependencyProgress::finish_dependency() {
  // Counting the dependency and clearing its fields before the report avoids adding its half
  // twice: the first of two goes from 25 to 50 percent.
  ++completed_;
  current_size_ = 0;
  current_counted_ = 0;
  current_download_done_ = false;
  report();
}

}  // namespace duskline::runtime_dependencies
