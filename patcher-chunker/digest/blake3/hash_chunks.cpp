#include <cstring>
#include <vector>

#include "patcher-chunker/digest/blake3/blake3.hpp"
#include "patcher-chunker/digest/blake3/compress.hpp"
#include "patcher-chunker/digest/blake3/wide.hpp"

namespace patcher_chunker::blake3 {

namespace {

struct Units {
  bool avx2;
  bool avx512;
};

Units detect() {
  __builtin_cpu_init();
  return {__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0};
}

}  // namespace

void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t first_counter,
                 std::array<std::uint32_t, 8>* out) {
  static const Units units = detect();  // fixed for the life of the process
  std::uint32_t words[16 * 8];
  auto take = [&](std::size_t n, auto&& wide) {
    wide(input, first_counter, words);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out[i].data(), words + 8 * i, 32);
    input += n * kChunkLen;
    first_counter += n;
    out += n;
    count -= n;
  };
  while (units.avx512 && count >= 16) take(16, detail::hash16_avx512);
  while (units.avx2 && count >= 8) take(8, detail::hash8_avx2);
  if (count > 1 && (units.avx512 || units.avx2)) {
    // A short batch still goes through the wide path from a padded copy: the
    // copy costs far less than compressing the chunks one at a time.
    const std::size_t lanes = units.avx512 ? 16 : 8;
    std::vector<std::uint8_t> padded(lanes * kChunkLen, 0);
    std::memcpy(padded.data(), input, count * kChunkLen);
    const std::uint8_t* real_input = input;
    input = padded.data();
    take(count, units.avx512 ? detail::hash16_avx512 : detail::hash8_avx2);
    input = real_input;
    return;
  }
  for (; count > 0; --count, input += kChunkLen, ++first_counter, ++out) {
    *out = detail::chunk_cv_portable(input, first_counter);
  }
}

}  // namespace patcher_chunker::blake3
