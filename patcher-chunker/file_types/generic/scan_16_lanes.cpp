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

  template <bool kExact = true, class F>
  bool run16(const std::uint8_t* base, std::size_t lane_len, std::size_t k, F& fire) {
    __m128i g[4][4];
    for (std::size_t group = 0; group < 4; ++group) load_group(base, lane_len, 4 * group, k, g[group]);
    for (int i = 0; i < 4; ++i, k += 4) {
      // Gather step r of all four groups into one vector, lanes in order.
      const __m128i t0 = _mm_unpacklo_epi32(g[0][i], g[1][i]), t1 = _mm_unpacklo_epi32(g[2][i], g[3][i]);
      const __m128i t2 = _mm_unpackhi_epi32(g[0][i], g[1][i]), t3 = _mm_unpackhi_epi32(g[2][i], g[3][i]);
      if (step<kExact>(_mm_unpacklo_epi64(t0, t1), k, fire) || step<kExact>(_mm_unpackhi_epi64(t0, t1), k + 1, fire) ||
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
