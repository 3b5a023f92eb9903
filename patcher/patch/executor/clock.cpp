/*
 * Supplies the shared real-time clock.
 */
#include "patcher/patch/executor/clock.hpp"

namespace patcher::patch::executor {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

}  // namespace

const MonotonicClock& steady_clock() {
  // Built on the first call, with initialization that C++ makes thread-safe; the reference stays
  // valid until static destruction.
  static const SteadyClock instance;
  return instance;
}

}  // namespace patcher::patch::executor
