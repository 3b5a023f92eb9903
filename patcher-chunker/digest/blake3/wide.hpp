#pragma once
// Lane-parallel compression: input i of a batch in vector lane i. The wide
// files are compiled for their own vector unit and use no shared inline
// library code.

#include <cstddef>
#include <cstdint>

namespace patcher_chunker::blake3::detail {

// One batch of equal-length inputs, lane i starting at input + i * stride.
// Every input is `blocks` whole 64-byte blocks; lane i compresses with counter
// counter + i * counter_step. Each block gets `flags`, the first also
// `flags_start` and the last also `flags_end`. Chunks are (1024, 16, counter,
// 1, 0, start, end); parents are (64, 1, 0, 0, parent, 0, 0). A batch may
// hold fewer inputs than the unit has lanes (`count`, at least 1): the spare
// lanes compress the last input again and their output is not to be used.
struct WideBatch {
  const std::uint8_t* input;
  std::size_t stride;
  std::size_t count;
  int blocks;
  std::uint64_t counter;
  std::uint64_t counter_step;
  std::uint32_t flags;
  std::uint32_t flags_start;
  std::uint32_t flags_end;
  // `fetch_lines` cache lines from `fetch` are fetched meanwhile (none when
  // 0), `fetch_per_block` at a time, spread over the blocks.
  const std::uint8_t* fetch;
  std::size_t fetch_lines;
  std::size_t fetch_per_block;
  // Whether each block of the next batch's inputs is fetched meanwhile (for
  // inputs of more than one block); inputs already in the cache need not be.
  bool fetch_next_inputs;
};

// Unrelated compression chains side by side, each with its own input,
// counter, length and end: lane i compresses blocks[i] blocks (1 to 16) of
// input lanes[i] with counter counters[i]. Every block gets `flags`, block 0
// also `flags_start`, and lane i's last block has block length last_len[i]
// and also the flags flags_end[i]. Every lane's input must be readable for
// the largest block count of the batch; lanes without work of their own
// repeat another lane's and their output is not to be used. `prefetch_ahead`
// bytes past each lane's current block are fetched meanwhile (0: none), and
// so are `fetch_lines` cache lines from `fetch` (none when 0), spread over the
// blocks `fetch_per_block` at a time.
struct LaneJobs {
  const std::uint8_t* lanes[16];
  std::uint64_t counters[16];
  std::uint32_t blocks[16];
  std::uint32_t last_len[16];
  std::uint32_t flags_end[16];
  std::uint32_t flags;
  std::uint32_t flags_start;
  std::size_t prefetch_ahead;
  const std::uint8_t* fetch;
  std::size_t fetch_lines;
  std::size_t fetch_per_block;
};

// Writes 8 chaining-value words per lane to out (8 or 16 lanes).
void hash8_avx2(const WideBatch& batch, std::uint32_t* out);
void hash16_avx512(const WideBatch& batch, std::uint32_t* out);
void jobs8_avx2(const LaneJobs& jobs, std::uint32_t* out);
void jobs16_avx512(const LaneJobs& jobs, std::uint32_t* out);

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
