/*
 * Adds counter samples and trims the front so that the ring still spans the window.
 */
#include "duskline/patch_state/sample_ring.hpp"

namespace duskline::patch_state {

void ProgressSampleRing::push(std::uint64_t value, std::chrono::nanoseconds instant) {
  if (!samples_.empty() && (value < samples_.back().value || instant < samples_.back().instant)) samples_.clear();
  samples_.push_back({instant, value});
  // With a 3 s window, samples at 0, 1, 2, 3 and 4 s shrink to 1 through 4.
  while (samples_.size() > 2) {
    const auto second = samples_[1].instant;
    const auto age = second > instant ? std::chrono::nanoseconds(0) : instant - second;
    if (age < window_) break;
    samples_.pop_front();
  }
}

}  // namespace duskline::patch_state
