#pragma once
// The lane-parallel compression, written once over a vector type V with the
// operations add, xor_, ror16/12/8/7, set1, load, store and load_words (word w
// of the same block of every lane's input, lane i's block at lanes[i], into m[w]).

#include "patcher-chunker/digest/blake3/wide.hpp"

namespace patcher_chunker::blake3::detail {
namespace {

// Seven rounds over one block in every lane; v holds the 16 state words.
template <class Ops>
[[gnu::always_inline]] inline void rounds(typename Ops::V* v, const typename Ops::V* m) {
  using V = typename Ops::V;
  auto g = [&](int a, int b, int c, int d, const V& mx, const V& my) {
    v[a] = Ops::add(Ops::add(v[a], v[b]), mx);
    v[d] = Ops::ror16(Ops::xor_(v[d], v[a]));
    v[c] = Ops::add(v[c], v[d]);
    v[b] = Ops::ror12(Ops::xor_(v[b], v[c]));
    v[a] = Ops::add(Ops::add(v[a], v[b]), my);
    v[d] = Ops::ror8(Ops::xor_(v[d], v[a]));
    v[c] = Ops::add(v[c], v[d]);
    v[b] = Ops::ror7(Ops::xor_(v[b], v[c]));
  };
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kSchedule.words[r];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

template <class Ops>
void hash_many(const WideBatch& batch, std::uint32_t* out) {
  using V = typename Ops::V;
  constexpr int n = Ops::kLanes;
  constexpr std::uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Ops::set1(iv[i]);
  alignas(64) std::uint32_t lo[n], hi[n];
  for (int i = 0; i < n; ++i) {
    const std::uint64_t c = batch.counter + batch.counter_step * std::uint64_t(i);
    lo[i] = std::uint32_t(c);
    hi[i] = std::uint32_t(c >> 32);
  }
  const V counter_lo = Ops::load(lo), counter_hi = Ops::load(hi);
  const std::uint8_t* lanes[n];
  for (int i = 0; i < n; ++i) {
    lanes[i] = batch.input + batch.stride * (std::size_t(i) < batch.count ? std::size_t(i) : batch.count - 1);
  }
  for (int block = 0; block < batch.blocks; ++block) {
    if (batch.blocks > 1 && batch.fetch_next_inputs) {
      // The lanes read 64 bytes from each of n inputs a stride apart, a
      // pattern too short per input for the hardware prefetchers: fetch the
      // same block of the next batch's inputs now, so that memory streams
      // while this batch computes (prefetches past the input never fault).
      const std::size_t ahead = n * batch.stride + 64 * std::size_t(block);
      for (int lane = 0; lane < n; ++lane) __builtin_prefetch(lanes[lane] + ahead);
    }
    if (batch.fetch_lines != 0) {
      for (std::size_t line = block * batch.fetch_per_block;
           line < batch.fetch_lines && line < (block + 1) * batch.fetch_per_block; ++line) {
        __builtin_prefetch(batch.fetch + 64 * line);
      }
    }
    V m[16];
    Ops::load_words(lanes, 64 * std::size_t(block), m);
    const std::uint32_t flags = batch.flags | (block == 0 ? batch.flags_start : 0u) |
                                (block == batch.blocks - 1 ? batch.flags_end : 0u);
    V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               Ops::set1(iv[0]), Ops::set1(iv[1]), Ops::set1(iv[2]), Ops::set1(iv[3]),
               counter_lo, counter_hi, Ops::set1(64), Ops::set1(flags)};
    rounds<Ops>(v, m);
    for (int i = 0; i < 8; ++i) cv[i] = Ops::xor_(v[i], v[i + 8]);
  }
  alignas(64) std::uint32_t words[8][n];
  for (int i = 0; i < 8; ++i) Ops::store(words[i], cv[i]);
  for (int lane = 0; lane < n; ++lane) {
    for (int i = 0; i < 8; ++i) out[8 * lane + i] = words[i][lane];
  }
}


// The kernel of LaneJobs: each lane ends (and keeps its chaining value) at
// its own last block. kSame: every lane has the same block count, last block
// length and end flags (whole leaves, nearly all of the work), so the
// per-lane selections drop out: fewer vectors live across the rounds, fewer
// spills.
template <class Ops, bool kSame>
void hash_jobs_of(const LaneJobs& jobs, std::uint32_t* out) {
  using V = typename Ops::V;
  constexpr int n = Ops::kLanes;
  constexpr std::uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  alignas(64) std::uint32_t lo[n], hi[n], last[n], len[n], end[n];
  std::uint32_t blocks = 0;
  for (int i = 0; i < n; ++i) {
    lo[i] = std::uint32_t(jobs.counters[i]);
    hi[i] = std::uint32_t(jobs.counters[i] >> 32);
    last[i] = jobs.blocks[i] - 1;
    len[i] = jobs.last_len[i];
    end[i] = jobs.flags_end[i];
    blocks = jobs.blocks[i] > blocks ? jobs.blocks[i] : blocks;
  }
  const V counter_lo = Ops::load(lo), counter_hi = Ops::load(hi);
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Ops::set1(iv[i]);
  for (std::uint32_t block = 0; block < blocks; ++block) {
    if (jobs.prefetch_ahead != 0) {
      for (int lane = 0; lane < n; ++lane) __builtin_prefetch(jobs.lanes[lane] + jobs.prefetch_ahead + 64 * block);
    }
    for (std::size_t line = block * jobs.fetch_per_block;
         line < jobs.fetch_lines && line < (block + 1) * jobs.fetch_per_block; ++line) {
      __builtin_prefetch(jobs.fetch + 64 * line);
    }
    V m[16];
    Ops::load_words(jobs.lanes, 64 * std::size_t(block), m);
    const std::uint32_t flags = jobs.flags | (block == 0 ? jobs.flags_start : 0u);
    if constexpr (kSame) {
      const bool is_last = block + 1 == blocks;
      V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 Ops::set1(iv[0]), Ops::set1(iv[1]), Ops::set1(iv[2]), Ops::set1(iv[3]),
                 counter_lo, counter_hi, Ops::set1(is_last ? len[0] : 64u),
                 Ops::set1(is_last ? flags | end[0] : flags)};
      rounds<Ops>(v, m);
      for (int i = 0; i < 8; ++i) cv[i] = Ops::xor_(v[i], v[i + 8]);
    } else {
      const V last_v = Ops::load(last), at = Ops::set1(block);
      const auto is_last = Ops::eq(at, last_v);
      const V flags_v = Ops::set1(flags);
      V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 Ops::set1(iv[0]), Ops::set1(iv[1]), Ops::set1(iv[2]), Ops::set1(iv[3]),
                 counter_lo, counter_hi, Ops::blend(is_last, Ops::set1(64), Ops::load(len)),
                 Ops::blend(is_last, flags_v, Ops::or_(flags_v, Ops::load(end)))};
      rounds<Ops>(v, m);
      // Lanes past their last block keep what they had.
      const auto done = Ops::gt(at, last_v);
      for (int i = 0; i < 8; ++i) cv[i] = Ops::blend(done, Ops::xor_(v[i], v[i + 8]), cv[i]);
    }
  }
  alignas(64) std::uint32_t words[8][n];
  for (int i = 0; i < 8; ++i) Ops::store(words[i], cv[i]);
  for (int lane = 0; lane < n; ++lane) {
    for (int i = 0; i < 8; ++i) out[8 * lane + i] = words[i][lane];
  }
}

template <class Ops>
void hash_jobs(const LaneJobs& jobs, std::uint32_t* out) {
  bool same = true;
  for (int i = 1; i < Ops::kLanes; ++i) {
    same = same && jobs.blocks[i] == jobs.blocks[0] && jobs.last_len[i] == jobs.last_len[0] &&
           jobs.flags_end[i] == jobs.flags_end[0];
  }
  if (same) {
    hash_jobs_of<Ops, true>(jobs, out);
  } else {
    hash_jobs_of<Ops, false>(jobs, out);
  }
}

}  // namespace
}  // namespace patcher_chunker::blake3::detail
