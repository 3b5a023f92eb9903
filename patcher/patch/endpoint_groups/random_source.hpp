#pragma once
// A source of uniformly distributed 64-bit values, injected wherever the
// download side makes a random choice, so that tests can script the choices.

#include <cstdint>
#include <mutex>
#include <random>

namespace patcher::patch::endpoint_groups {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
};

// A 64-bit Mersenne Twister seeded from std::random_device; one instance may
// be shared by many threads.
class SystemRandomSource final : public RandomSource {
 public:
  SystemRandomSource();
  std::uint64_t next_u64() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// A uniform value in [0, bound) for bound > 0, without modulo bias: draws
// from the biased top of the 64-bit range are thrown away and drawn again.
// Values below `bound` map to themselves, which keeps scripted tests readable.
std::uint64_t uniform_below(RandomSource& random, std::uint64_t bound);

}  // namespace patcher::patch::endpoint_groups
