/*
 * Counts the processors in the calling thread's affinity mask on Linux, and otherwise, or if that
 * fails, asks the standard library.
 */
#include "runtime/processors.hpp"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace runtime {

unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace runtime
