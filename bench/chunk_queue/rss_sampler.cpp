#include "bench/chunk_queue/rss_sampler.hpp"

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace chunk_queue_bench {

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
  return 0;
}

RssSampler::RssSampler(std::chrono::milliseconds period) {
  // Memory freed by an earlier run may still be resident; hand it back so it
  // is not mistaken for headroom of this run.
  malloc_trim(0);
  start_ = resident_bytes();
  peak_ = start_;
  thread_ = std::thread([this, period] {
    while (!stop_.load()) {
      const auto now = resident_bytes();
      peak_.store(std::max(peak_.load(), now));
      std::this_thread::sleep_for(period);
    }
  });
}

RssSampler::~RssSampler() { stop(); }

std::uint64_t RssSampler::stop() {
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
    peak_.store(std::max(peak_.load(), resident_bytes()));
  }
  return peak_.load() - start_;
}

}  // namespace chunk_queue_bench
