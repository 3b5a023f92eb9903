#pragma once
// Samples the process's resident set every few milliseconds on its own
// thread. The kernel's high-water mark is the whole process's lifetime, so a
// run's own peak is the largest sample minus the sample at the start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace chunk_queue_bench {

// VmRSS of this process in bytes; 0 when /proc cannot be read.
std::uint64_t resident_bytes();

class RssSampler {
 public:
  explicit RssSampler(std::chrono::milliseconds period = std::chrono::milliseconds(2));
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  // Stops sampling; the largest growth over the starting sample, bytes.
  std::uint64_t stop();

 private:
  std::uint64_t start_ = 0;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace chunk_queue_bench
