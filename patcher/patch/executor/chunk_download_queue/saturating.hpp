#pragma once
// Counter arithmetic that stops at the ends instead of wrapping.

#include <cstdint>
#include <limits>

namespace patcher::patch::executor::chunk_download_queue {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace patcher::patch::executor::chunk_download_queue
