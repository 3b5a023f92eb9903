/*
 * Reads the steady and system clocks as unsigned millisecond counts. Both go through one helper
 * that drops fractions of a millisecond and turns a negative count into 0, which would otherwise
 * wrap to a huge unsigned value.
 */
#include "patcher/patch/endpoint_groups/clock.hpp"

#include <chrono>

namespace patcher::patch::endpoint_groups {
namespace {

template <class Duration>
std::uint64_t non_negative_ms(Duration since_start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::uint64_t SystemClock::monotonic_ms() {
  return non_negative_ms(std::chrono::steady_clock::now().time_since_epoch());
}

std::uint64_t SystemClock::unix_ms() {
  return non_negative_ms(std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace patcher::patch::endpoint_groups
