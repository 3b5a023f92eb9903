#pragma once
// Capped exponential backoff: the bound of the n-th retry's wait (n counted
// from 0) is base × 2^n, never more than cap. Callers draw their jitter
// below the bound themselves. Computed in floating point, in the caller's
// unit, so a large n saturates at the cap instead of overflowing.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace runtime {

inline double capped_backoff(double base, double cap, std::uint32_t n) {
  return std::min(cap, std::ldexp(base, static_cast<int>(std::min<std::uint32_t>(n, 1023))));
}

}  // namespace runtime
