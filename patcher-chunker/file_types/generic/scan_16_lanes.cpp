#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "patcher-chunker/file_types/generic/gear_tables.hpp"
#include "patcher-chunker/file_types/generic/vector_scan.hpp"

#include "patcher-chunker/file_types/generic/lane_scan_body.hpp"
#include "patcher-chunker/file_types/generic/transpose_16x16.hpp"

namespace patcher_chunker::file_types::generic {
namespace {


struct Avx512Lanes {
  __m512i h;
  __m512i threshold;
  // The lowest hash of the quiet steps since the last fired() (signed order).
  __m512i low = _mm512_set1_epi32(0x7FFFFFFF);

  Avx512Lanes(const std::uint32_t* hashes, std::int32_t thr)
      : h(_mm512_load_si512(hashes)), threshold(_mm512_set1_epi32(thr)) {}

  // bytes: the sixteen lanes' bytes of this step, lane 0 first. (The zero-masked
  // widening form avoids a false uninitialised-value warning of GCC 12.)
  // Quiet steps (kExact false) only track the lowest hash for fired().
  template <bool kExact, class F>
  [[gnu::always_inline]] bool step(__m128i bytes, std::size_t k, F& fire) {
    const __m512i t = _mm512_aesenc_epi128(_mm512_maskz_cvtepu8_epi32(0xFFFF, bytes), _mm512_setzero_si512());
    h = _mm512_add_epi32(_mm512_add_epi32(h, h), t);
    if constexpr (!kExact) {
      low = _mm512_min_epi32(low, h);
      return false;
    }
    const unsigned mask = _mm512_cmple_epi32_mask(h, threshold);
    return mask != 0 && fire(mask, k);
  }

  // Four quiet steps with table entries t[0..3]. Vector adds take more than
  // one cycle on some processors, so one shift and one add stay on the
  // hash's dependency chain (h4 = 16h + c4); the hashes between are side
  // branches of h.
  [[gnu::always_inline]] void quad(const __m512i t[4]) {
    const __m512i c2 = _mm512_add_epi32(_mm512_add_epi32(t[0], t[0]), t[1]);
    const __m512i c3 = _mm512_add_epi32(_mm512_add_epi32(c2, c2), t[2]);
    const __m512i c4 = _mm512_add_epi32(_mm512_add_epi32(c3, c3), t[3]);
    const __m512i h1 = _mm512_add_epi32(_mm512_add_epi32(h, h), t[0]);
    const __m512i h2 = _mm512_add_epi32(_mm512_slli_epi32(h, 2), c2);
    const __m512i h3 = _mm512_add_epi32(_mm512_slli_epi32(h, 3), c3);
    h = _mm512_add_epi32(_mm512_slli_epi32(h, 4), c4);
    low = _mm512_min_epi32(low, _mm512_min_epi32(_mm512_min_epi32(h1, h2), _mm512_min_epi32(h3, h)));
  }

  template <bool kExact = true, class F>
  bool run16(const std::uint8_t* base, std::size_t lane_len, std::size_t k, F& fire) {
    __m128i g[4][4];
    for (std::size_t group = 0; group < 4; ++group) load_group(base, lane_len, 4 * group, k, g[group]);
    for (int i = 0; i < 4; ++i, k += 4) {
      // Gather step r of all four groups into one vector, lanes in order.
      const __m128i t0 = _mm_unpacklo_epi32(g[0][i], g[1][i]), t1 = _mm_unpacklo_epi32(g[2][i], g[3][i]);
      const __m128i t2 = _mm_unpackhi_epi32(g[0][i], g[1][i]), t3 = _mm_unpackhi_epi32(g[2][i], g[3][i]);
      if constexpr (!kExact) {
        const __m128i bytes[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                                  _mm_unpackhi_epi64(t2, t3)};
        __m512i t[4];
        for (int s = 0; s < 4; ++s) {
          t[s] = _mm512_aesenc_epi128(_mm512_maskz_cvtepu8_epi32(0xFFFF, bytes[s]), _mm512_setzero_si512());
        }
        quad(t);
      } else if (step<kExact>(_mm_unpacklo_epi64(t0, t1), k, fire) || step<kExact>(_mm_unpackhi_epi64(t0, t1), k + 1, fire) ||
          step<kExact>(_mm_unpacklo_epi64(t2, t3), k + 2, fire) || step<kExact>(_mm_unpackhi_epi64(t2, t3), k + 3, fire)) {
        return true;
      }
    }
    return false;
  }

  template <class F>
  bool run1(const std::uint8_t* bytes, std::size_t k, F& fire) {
    return step<true>(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)), k, fire);
  }

  // The lanes that fired in the quiet steps since the last call.
  unsigned fired() {
    const unsigned mask = _mm512_cmple_epi32_mask(low, threshold);
    low = _mm512_set1_epi32(0x7FFFFFFF);
    return mask;
  }

  void store(std::uint32_t* out) const { _mm512_store_si512(out, h); }
};


// Sixteen lanes' bytes of steps k..k+63 (lane j at base + j * lane_len + k),
// regrouped with one load per lane and a 16x16 dword transpose so that dword
// j of w[q] holds lane j's bytes of steps k+4q .. k+4q+3. `ahead` is the
// distance to the same lane of the next block (0: none): so many streams are more than
// the hardware prefetchers follow, so the same step of the next block is
// fetched one block ahead and every lane of it starts warm (prefetches past
// the input never fault).
[[gnu::always_inline]] inline void transpose64(const std::uint8_t* base, std::size_t lane_len, std::size_t k,
                                               std::size_t ahead, __m512i w[16]) {
  __m512i a[16];
  for (std::size_t j = 0; j < 16; ++j) {
    if (ahead != 0) _mm_prefetch(reinterpret_cast<const char*>(base + ahead + j * lane_len + k), _MM_HINT_T0);
    a[j] = _mm512_loadu_si512(base + j * lane_len + k);
  }
  transpose_16x16(a, w);
}

// Four registers of sixteen lanes, lanes 16r .. 16r+15 in register r. Each
// step of a lane is one shift and one add on its register, a chain as long
// as the latency of those two; four independent registers side by side keep
// the vector units busy where one register would wait on its own chain.
// The rare paths (exact replays, steps short of a whole window) run the
// registers one after another, which gives the same first firing position
// per lane; only the order across lanes differs, and the cut is the lowest
// lane that fires.
struct Avx512Lanes64 {
  static constexpr std::size_t kLanes = 64;
  Avx512Lanes reg[4];

  Avx512Lanes64(const std::uint32_t* hashes, std::int32_t thr)
      : reg{{hashes, thr}, {hashes + 16, thr}, {hashes + 32, thr}, {hashes + 48, thr}} {}

  template <bool kExact = true, class F>
  bool run16(const std::uint8_t* base, std::size_t lane_len, std::size_t k, F& fire) {
    for (std::size_t r = 0; r < 4; ++r) {
      auto in_reg = [&](unsigned mask, std::size_t step) { return fire(std::uint64_t(mask) << (16 * r), step); };
      if (reg[r].template run16<kExact>(base + 16 * r * lane_len, lane_len, k, in_reg)) return true;
    }
    return false;
  }

  template <class F>
  bool run1(const std::uint8_t* bytes, std::size_t k, F& fire) {
    for (std::size_t r = 0; r < 4; ++r) {
      auto in_reg = [&](unsigned mask, std::size_t step) { return fire(std::uint64_t(mask) << (16 * r), step); };
      if (reg[r].run1(bytes + 16 * r, k, in_reg)) return true;
    }
    return false;
  }

  // Steps k..k+63 of every lane: the registers interleaved without a branch
  // per step, then only the registers in which a lane that may still hold
  // the cut fired are rewound and replayed step by step. `live` is the
  // caller's set of such lanes, which `fire` narrows. Steps below `warm`
  // are warm-up.
  template <class F>
  bool run64(const std::uint8_t* base, std::size_t lane_len, std::size_t k, std::size_t warm, const std::uint64_t& live,
             F& fire, std::size_t ahead) {
    // Once a lane fired, the lanes above it cannot hold the cut, and the
    // rest of the block only has to settle the lanes below it: registers
    // without such a lane stay idle (their hashes are not read again).
    switch ((std::bit_width(live) + 15) / 16) {
      case 1:
        return run64_of<1>(base, lane_len, k, warm, live, fire, ahead);
      case 2:
        return run64_of<2>(base, lane_len, k, warm, live, fire, ahead);
      case 3:
        return run64_of<3>(base, lane_len, k, warm, live, fire, ahead);
      default:
        return run64_of<4>(base, lane_len, k, warm, live, fire, ahead);
    }
  }

  // run64 on registers 0 .. kRegs-1.
  template <std::size_t kRegs, class F>
  bool run64_of(const std::uint8_t* base, std::size_t lane_len, std::size_t k, std::size_t warm,
                const std::uint64_t& live, F& fire, std::size_t ahead) {
    alignas(64) __m512i w[kRegs][16];
    for (std::size_t r = 0; r < kRegs; ++r) transpose64(base + 16 * r * lane_len, lane_len, k, ahead, w[r]);
    const __m512i zero = _mm512_setzero_si512();
    // Byte s of each dword to that dword's low byte, the rest zero (the
    // shuffle indexes bytes within each 128-bit lane).
    const __m512i first = _mm512_set4_epi32(std::int32_t(0x8080800Cu), std::int32_t(0x80808008u),
                                            std::int32_t(0x80808004u), std::int32_t(0x80808000u));
    const __m512i widen[4] = {first, _mm512_add_epi32(first, _mm512_set1_epi32(1)),
                              _mm512_add_epi32(first, _mm512_set1_epi32(2)), _mm512_add_epi32(first, _mm512_set1_epi32(3))};
    // One step of register r: its hashes shifted, plus the gear entries of
    // byte s of each lane's dword q.
    auto step = [&](__m512i hash, std::size_t r, std::size_t q, std::size_t s) {
      return _mm512_add_epi32(_mm512_slli_epi32(hash, 1),
                              _mm512_aesenc_epi128(_mm512_shuffle_epi8(w[r][q], widen[s]), zero));
    };
    __m512i before[kRegs], h[kRegs], low[kRegs];
    for (std::size_t r = 0; r < kRegs; ++r) {
      before[r] = h[r] = reg[r].h;
      low[r] = _mm512_set1_epi32(0x7FFFFFFF);
    }
    // Warm-up hashes are not tested: the quads of steps below `warm` only
    // advance the hashes.
    const std::size_t tested_from = warm <= k ? 0 : warm - k >= 64 ? 16 : (warm - k) / 4;
    for (std::size_t q = 0; q < tested_from; ++q) {
      for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t r = 0; r < kRegs; ++r) h[r] = step(h[r], r, q, s);
      }
    }
    for (std::size_t q = tested_from; q < 16; ++q) {
      for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t r = 0; r < kRegs; ++r) {
          h[r] = step(h[r], r, q, s);
          low[r] = _mm512_min_epi32(low[r], h[r]);
        }
      }
    }
    std::uint64_t fired_lanes = 0;
    for (std::size_t r = 0; r < kRegs; ++r) {
      reg[r].h = h[r];
      fired_lanes |= std::uint64_t(_mm512_cmple_epi32_mask(low[r], reg[r].threshold)) << (16 * r);
    }
    for (std::size_t r = 0; r < kRegs; ++r) {
      if ((((fired_lanes & live) >> (16 * r)) & 0xFFFF) == 0) continue;
      // The replay steps from the bytes already regrouped, with a compare
      // per step; fire() reads the register's hashes at its step.
      __m512i hr = before[r];
      for (std::size_t q = 0; q < 16; ++q) {
        for (std::size_t s = 0; s < 4; ++s) {
          hr = step(hr, r, q, s);
          const unsigned mask = _mm512_cmple_epi32_mask(hr, reg[r].threshold);
          if (mask == 0) continue;
          reg[r].h = hr;
          if (fire(std::uint64_t(mask) << (16 * r), k + 4 * q + s)) return true;
        }
      }
      reg[r].h = hr;
    }
    return false;
  }

  // The lanes that fired in the quiet steps since the last call.
  std::uint64_t fired() {
    std::uint64_t mask = 0;
    for (std::size_t r = 0; r < 4; ++r) mask |= std::uint64_t(reg[r].fired()) << (16 * r);
    return mask;
  }

  void store(std::uint32_t* out) const {
    for (std::size_t r = 0; r < 4; ++r) reg[r].store(out + 16 * r);
  }
};

}  // namespace

ScanResult scan_16_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                         std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead) {
  return lane_scan<Avx512Lanes64>(chunk, pos, end, hash, threshold, lane_len, fetch_ahead);
}

}  // namespace patcher_chunker::file_types::generic
