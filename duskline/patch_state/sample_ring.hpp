#pragma once
// ProgressSampleRing: (instant, value) samples of a counter over a time
// window, oldest first, for rate estimates. A sample smaller than the newest,
// or earlier than it, starts the ring over; after each push the oldest
// sample goes while more than two remain and the second-oldest is at least
// the window old.

#include <chrono>
#include <cstdint>
#include <deque>

namespace duskline::patch_state {

class ProgressSampleRing {
 public:
  struct Sample {
    std::chrono::nanoseconds instant;
    std::uint64_t value;
  };

  explicit ProgressSampleRing(std::chrono::nanoseconds window = std::chrono::seconds(3)) : window_(window) {}

  void push(std::uint64_t value, std::chrono::nanoseconds instant);
  void clear() { samples_.clear(); }

  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const Sample& oldest() const { return samples_.front(); }
  const Sample& newest() const { return samples_.back(); }
  const std::deque<Sample>& samples() const { return samples_; }
  std::chrono::nanoseconds window() const { return window_; }

 private:
  std::chrono::nanoseconds window_;
  std::deque<Sample> samples_;
};

}  // namespace duskline::patch_state
