#pragma once
// Time as the download side reads it: a monotonic count for measuring
// elapsed time and the wall clock for cool-down deadlines, which are kept as
// Unix milliseconds. Injected so that tests can move time by hand; the
// download queue takes the same interface.

#include <cstdint>

namespace patcher::patch::endpoint_groups {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds from an arbitrary fixed start; never goes backwards.
  virtual std::uint64_t monotonic_ms() = 0;
  // Milliseconds since the Unix epoch; 0 for any time before it.
  virtual std::uint64_t unix_ms() = 0;
};

// The process's steady and system clocks. Stateless and thread-safe.
class SystemClock final : public Clock {
 public:
  std::uint64_t monotonic_ms() override;
  std::uint64_t unix_ms() override;
};

}  // namespace patcher::patch::endpoint_groups
