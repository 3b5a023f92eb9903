/*
 * Reads the steady clock for durations and the system clock for dates; a date before the epoch is
 * clamped to 0, since the unsigned cast would make it huge.
 */
#include "runtime/clock.hpp"

namespace runtime {

std::chrono::nanoseconds SystemClock::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::uint64_t SystemClock::unix_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const Clock& system_clock() {
  static const SystemClock instance;
  return instance;
}

}  // namespace runtime
