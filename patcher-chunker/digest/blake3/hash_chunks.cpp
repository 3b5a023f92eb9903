#include <cstring>

#include "patcher-chunker/digest/blake3/blake3.hpp"
#include "patcher-chunker/digest/blake3/compress.hpp"
#include "patcher-chunker/digest/blake3/wide.hpp"

namespace patcher_chunker::blake3 {

namespace {

using Cv = std::array<std::uint32_t, 8>;

Unit detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Unit::avx512;
  if (__builtin_cpu_supports("avx2")) return Unit::avx2;
  return Unit::portable;
}

// Runs `count` inputs of one shape through the widest batches the unit has,
// then the rest one at a time through `scalar(input, counter)`.
template <class Scalar>
void run_batches(Unit unit, detail::WideBatch batch, std::size_t count, std::size_t min_padded, Cv* out,
                 Scalar scalar) {
  alignas(64) std::uint32_t words[16 * 8];
  auto emit = [&](std::size_t n) {
    std::memcpy(out, words, n * sizeof(Cv));
    out += n;
    count -= n;
    batch.input += n * batch.stride;
    batch.counter += n * batch.counter_step;
  };
  if (unit == Unit::avx512) {
    while (count >= 16) {
      detail::hash16_avx512(batch, words);
      emit(16);
    }
  }
  if (unit != Unit::portable) {
    while (count >= 8) {
      detail::hash8_avx2(batch, words);
      emit(8);
    }
    if (count >= min_padded) {
      // A short batch still goes through the wide path from a padded copy:
      // the copy costs far less than compressing the inputs one at a time.
      alignas(64) std::uint8_t padded[8 * kChunkLen];
      const std::size_t bytes = std::size_t(batch.blocks) * kBlockLen;
      std::memset(padded + count * bytes, 0, (8 - count) * bytes);
      for (std::size_t i = 0; i < count; ++i) std::memcpy(padded + i * bytes, batch.input + i * batch.stride, bytes);
      detail::WideBatch copy = batch;
      copy.input = padded;
      copy.stride = bytes;
      detail::hash8_avx2(copy, words);
      std::memcpy(out, words, count * sizeof(Cv));
      return;
    }
  }
  for (; count > 0; --count, batch.input += batch.stride, batch.counter += batch.counter_step, ++out) {
    *out = scalar(batch.input, batch.counter);
  }
}

}  // namespace

Unit widest_unit() {
  static const Unit unit = detect();  // fixed for the life of the process
  return unit;
}

Unit usable_unit(Unit wanted) { return wanted < widest_unit() ? wanted : widest_unit(); }

void hash_chunks(Unit unit, const std::uint8_t* input, std::size_t count, std::uint64_t first_counter, Cv* out) {
  const detail::WideBatch batch{input, kChunkLen, 16, first_counter, 1, 0, detail::kChunkStart, detail::kChunkEnd};
  run_batches(usable_unit(unit), batch, count, 2, out, detail::chunk_cv_portable);
}

void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t first_counter, Cv* out) {
  hash_chunks(widest_unit(), input, count, first_counter, out);
}

void hash_parents(Unit unit, const Cv* children, std::size_t count, Cv* out) {
  // Two neighbouring chaining values are one 64-byte parent block (the words
  // are little-endian in memory on every processor these paths run on).
  const detail::WideBatch batch{reinterpret_cast<const std::uint8_t*>(children), 2 * sizeof(Cv), 1, 0, 0,
                                detail::kParent, 0, 0};
  // A parent is one compression: below four the copy costs more than it saves.
  run_batches(usable_unit(unit), batch, count, 4, out, [](const std::uint8_t* block, std::uint64_t) {
    std::uint32_t m[16];
    detail::load_block(block, m);
    return detail::first_eight(detail::compress(detail::kIv, m, 0, kBlockLen, detail::kParent));
  });
}

}  // namespace patcher_chunker::blake3
