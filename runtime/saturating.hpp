#pragma once
// Unsigned 64-bit arithmetic that sticks at the ends of the range instead of
// wrapping: counters of bytes and chunks must never overflow into small
// values, whichever layer keeps them.

#include <cmath>
#include <cstdint>
#include <limits>

namespace runtime {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

// A float to u64 conversion that clamps: NaN and negatives give 0, values at
// or above 2^64 give the largest value.
inline std::uint64_t saturating_from_double(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

}  // namespace runtime
