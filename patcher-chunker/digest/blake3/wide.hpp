#pragma once
// Lane-parallel chunk compression: chunk i of a batch in vector lane i. The
// wide files are compiled for their own vector unit and use no shared inline
// library code.

#include <cstddef>
#include <cstdint>

namespace patcher_chunker::blake3::detail {

// Chaining values of 8 (16) whole chunks with counters counter, counter + 1,
// ...; out receives 8 words per chunk.
void hash8_avx2(const std::uint8_t* input, std::uint64_t counter, std::uint32_t* out);
void hash16_avx512(const std::uint8_t* input, std::uint64_t counter, std::uint32_t* out);

// Round r takes message word kSchedule[r][i] where the scalar code takes m[i].
struct Schedule {
  std::uint8_t words[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.words[0][i] = std::uint8_t(i);
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s.words[r][i] = s.words[r - 1][perm[i]];
  }
  return s;
}
inline constexpr Schedule kSchedule = make_schedule();

}  // namespace patcher_chunker::blake3::detail
