#include <algorithm>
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
// the last one short when at least `min_wide` inputs remain (its spare lanes
// cost less than compressing the rest one at a time), and any fewer one at a
// time through `scalar(input, counter)`.
// `fetch` is spread evenly over the wide batches, a few lines per block.
template <class Scalar>
void run_batches(Unit unit, detail::WideBatch batch, std::size_t count, std::size_t min_wide, Cv* out,
                 Scalar scalar, std::span<const std::uint8_t> fetch = {}) {
  alignas(64) std::uint32_t words[16 * 8];
  const std::size_t lanes = unit == Unit::avx512 ? 16 : unit == Unit::avx2 ? 8 : 0;
  const std::size_t calls = lanes == 0 ? 0 : (count + lanes - 1) / lanes;
  const std::size_t fetch_lines = (fetch.size() + 63) / 64;
  const std::size_t lines_per_call = calls == 0 ? 0 : (fetch_lines + calls - 1) / calls;
  batch.fetch_per_block = batch.blocks <= 0 ? 0 : (lines_per_call + std::size_t(batch.blocks) - 1) / std::size_t(batch.blocks);
  for (std::size_t call = 0; lanes != 0 && count >= min_wide; ++call) {
    const std::size_t fetched = std::min(fetch_lines, call * lines_per_call);
    batch.fetch = fetch.data() + std::min(fetch.size(), 64 * fetched);
    batch.fetch_lines = std::min(lines_per_call, fetch_lines - fetched);
    batch.count = std::min(count, lanes);
    if (lanes == 16) {
      detail::hash16_avx512(batch, words);
    } else {
      detail::hash8_avx2(batch, words);
    }
    std::memcpy(out, words, batch.count * sizeof(Cv));
    out += batch.count;
    count -= batch.count;
    batch.input += batch.count * batch.stride;
    batch.counter += batch.count * batch.counter_step;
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

void hash_chunks(Unit unit, const std::uint8_t* input, std::size_t count, std::uint64_t first_counter, Cv* out,
                 std::span<const std::uint8_t> fetch_meanwhile, Inputs where) {
  const detail::WideBatch batch{input, kChunkLen, 0, 16, first_counter, 1, 0, detail::kChunkStart, detail::kChunkEnd,
                                nullptr, 0, 0, where == Inputs::in_memory};
  run_batches(usable_unit(unit), batch, count, 2, out, detail::chunk_cv_portable, fetch_meanwhile);
}

void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t first_counter, Cv* out) {
  hash_chunks(widest_unit(), input, count, first_counter, out);
}

void hash_parents(Unit unit, const Cv* children, std::size_t count, Cv* out) {
  // Two neighbouring chaining values are one 64-byte parent block (the words
  // are little-endian in memory on every processor these paths run on).
  const detail::WideBatch batch{reinterpret_cast<const std::uint8_t*>(children), 2 * sizeof(Cv), 0, 1, 0, 0,
                                detail::kParent, 0, 0, nullptr, 0, 0, false};
  // A parent is one compression: a single one is cheaper on its own.
  run_batches(usable_unit(unit), batch, count, 2, out, [](const std::uint8_t* block, std::uint64_t) {
    std::uint32_t m[16];
    detail::load_block(block, m);
    return detail::first_eight(detail::compress(detail::kIv, m, 0, kBlockLen, detail::kParent));
  });
}

}  // namespace patcher_chunker::blake3
