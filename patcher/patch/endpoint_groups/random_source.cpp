#include "patcher/patch/endpoint_groups/random_source.hpp"

#include <cassert>
#include <limits>

namespace patcher::patch::endpoint_groups {
namespace {

std::mt19937_64 seeded_engine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

SystemRandomSource::SystemRandomSource() : engine_(seeded_engine()) {}

std::uint64_t SystemRandomSource::next_u64() {
  std::lock_guard lock(mutex_);
  return engine_();
}

std::uint64_t uniform_below(RandomSource& random, std::uint64_t bound) {
  assert(bound > 0);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The largest multiple of `bound` that fits, minus one, is the last value
  // whose remainder class is complete.
  const std::uint64_t usable = max - (max % bound + 1) % bound;
  for (;;) {
    const std::uint64_t value = random.next_u64();
    if (value <= usable) return value % bound;
  }
}

}  // namespace patcher::patch::endpoint_groups
