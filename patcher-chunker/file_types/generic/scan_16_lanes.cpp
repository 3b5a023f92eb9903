#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "patcher-chunker/file_types/generic/gear_tables.hpp"
#include "patcher-chunker/file_types/generic/vector_scan.hpp"

#include "patcher-chunker/file_types/generic/lane_scan_body.hpp"

namespace patcher_chunker::file_types::generic {
namespace {


struct Avx512Lanes {
  static constexpr std::size_t kLanes = 16;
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

  // 64 quiet steps k..k+63 of every lane. Each lane's 64 bytes come in with
  // one load and a 16x16 dword transpose regroups them, so that dword j of
  // w[q] holds lane j's bytes of steps k+4q .. k+4q+3; a byte shuffle then
  // widens one step at a time.
  void run64(const std::uint8_t* base, std::size_t lane_len, std::size_t k) {
    __m512i a[16], b[16];
    for (std::size_t j = 0; j < 16; ++j) {
      // Sixteen streams are more than the hardware prefetchers follow: fetch
      // the same step of the next block, one block ahead, so that every lane
      // of the next block starts warm and memory streams at the rate the
      // lanes consume it (prefetches past the input never fault).
      _mm_prefetch(reinterpret_cast<const char*>(base + (16 + j) * lane_len + k), _MM_HINT_T0);
      a[j] = _mm512_loadu_si512(base + j * lane_len + k);
    }
    for (std::size_t i = 0; i < 16; i += 2) {
      b[i] = _mm512_unpacklo_epi32(a[i], a[i + 1]);
      b[i + 1] = _mm512_unpackhi_epi32(a[i], a[i + 1]);
    }
    // a[4i + r], 128-bit lane l: rows 4i..4i+3 of column 4l + r.
    for (std::size_t i = 0; i < 16; i += 4) {
      a[i] = _mm512_unpacklo_epi64(b[i], b[i + 2]);
      a[i + 1] = _mm512_unpackhi_epi64(b[i], b[i + 2]);
      a[i + 2] = _mm512_unpacklo_epi64(b[i + 1], b[i + 3]);
      a[i + 3] = _mm512_unpackhi_epi64(b[i + 1], b[i + 3]);
    }
    __m512i w[16];
    for (std::size_t r = 0; r < 4; ++r) {
      const __m512i c_lo = _mm512_shuffle_i32x4(a[r], a[4 + r], 0x44), c_hi = _mm512_shuffle_i32x4(a[r], a[4 + r], 0xEE);
      const __m512i d_lo = _mm512_shuffle_i32x4(a[8 + r], a[12 + r], 0x44);
      const __m512i d_hi = _mm512_shuffle_i32x4(a[8 + r], a[12 + r], 0xEE);
      w[r] = _mm512_shuffle_i32x4(c_lo, d_lo, 0x88);
      w[4 + r] = _mm512_shuffle_i32x4(c_lo, d_lo, 0xDD);
      w[8 + r] = _mm512_shuffle_i32x4(c_hi, d_hi, 0x88);
      w[12 + r] = _mm512_shuffle_i32x4(c_hi, d_hi, 0xDD);
    }
    const __m512i zero = _mm512_setzero_si512();
    // Byte s of each dword to that dword's low byte, the rest zero (the
    // shuffle indexes bytes within each 128-bit lane).
    const __m512i first = _mm512_set4_epi32(std::int32_t(0x8080800Cu), std::int32_t(0x80808008u),
                                            std::int32_t(0x80808004u), std::int32_t(0x80808000u));
    const __m512i widen[4] = {first, _mm512_add_epi32(first, _mm512_set1_epi32(1)),
                              _mm512_add_epi32(first, _mm512_set1_epi32(2)), _mm512_add_epi32(first, _mm512_set1_epi32(3))};
    for (std::size_t q = 0; q < 16; ++q) {
      __m512i t[4];
      for (std::size_t s = 0; s < 4; ++s) t[s] = _mm512_aesenc_epi128(_mm512_shuffle_epi8(w[q], widen[s]), zero);
      quad(t);
    }
  }

  template <class F>
  bool run1(const std::uint8_t* bytes, std::size_t k, F& fire) {
    return step<true>(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)), k, fire);
  }

  // Whether any lane fired in the quiet steps since the last call.
  bool fired() {
    const bool any = _mm512_cmple_epi32_mask(low, threshold) != 0;
    low = _mm512_set1_epi32(0x7FFFFFFF);
    return any;
  }

  void store(std::uint32_t* out) const { _mm512_store_si512(out, h); }
};

}  // namespace

ScanResult scan_16_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                         std::uint32_t threshold, std::size_t lane_len) {
  return lane_scan<Avx512Lanes>(chunk, pos, end, hash, threshold, lane_len);
}

}  // namespace patcher_chunker::file_types::generic
