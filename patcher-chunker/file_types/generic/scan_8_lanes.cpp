#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "patcher-chunker/file_types/generic/gear_tables.hpp"
#include "patcher-chunker/file_types/generic/vector_scan.hpp"

#include "patcher-chunker/file_types/generic/lane_scan_body.hpp"

namespace patcher_chunker::file_types::generic {
namespace {

struct Avx2Lanes {
  static constexpr std::size_t kLanes = 8;
  __m256i h;
  __m256i threshold;
  // The lowest hash of the quiet steps since the last fired() (signed order).
  __m256i low = _mm256_set1_epi32(0x7FFFFFFF);

  Avx2Lanes(const std::uint32_t* hashes, std::int32_t thr)
      : h(_mm256_load_si256(reinterpret_cast<const __m256i*>(hashes))), threshold(_mm256_set1_epi32(thr)) {}

  // lo, hi: dword 0 holds the bytes of lanes 0-3 and 4-7 of this step.
  // Quiet steps (kExact false) only track the lowest hash for fired().
  template <bool kExact, class F>
  [[gnu::always_inline]] bool step(__m128i lo, __m128i hi, std::size_t k, F& fire) {
    const __m128i zero = _mm_setzero_si128();
    const __m256i t = _mm256_set_m128i(_mm_aesenc_si128(_mm_cvtepu8_epi32(hi), zero),
                                       _mm_aesenc_si128(_mm_cvtepu8_epi32(lo), zero));
    h = _mm256_add_epi32(_mm256_add_epi32(h, h), t);
    if constexpr (!kExact) {
      low = _mm256_min_epi32(low, h);
      return false;
    }
    const unsigned mask =
        ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(h, threshold)))) & 0xFF;
    return mask != 0 && fire(mask, k);
  }

  // Four quiet steps with the byte groups of run16. Vector adds take more
  // than one cycle on some processors, so one shift and one add stay on the
  // hash's dependency chain (h4 = 16h + c4); the hashes between are side
  // branches of h.
  [[gnu::always_inline]] void quad(__m128i lo, __m128i hi) {
    const __m128i zero = _mm_setzero_si128();
    __m256i t[4];
    for (int s = 0; s < 4; ++s) {
      t[s] = _mm256_set_m128i(_mm_aesenc_si128(_mm_cvtepu8_epi32(hi), zero), _mm_aesenc_si128(_mm_cvtepu8_epi32(lo), zero));
      lo = _mm_srli_si128(lo, 4);
      hi = _mm_srli_si128(hi, 4);
    }
    const __m256i c2 = _mm256_add_epi32(_mm256_add_epi32(t[0], t[0]), t[1]);
    const __m256i c3 = _mm256_add_epi32(_mm256_add_epi32(c2, c2), t[2]);
    const __m256i c4 = _mm256_add_epi32(_mm256_add_epi32(c3, c3), t[3]);
    const __m256i h1 = _mm256_add_epi32(_mm256_add_epi32(h, h), t[0]);
    const __m256i h2 = _mm256_add_epi32(_mm256_slli_epi32(h, 2), c2);
    const __m256i h3 = _mm256_add_epi32(_mm256_slli_epi32(h, 3), c3);
    h = _mm256_add_epi32(_mm256_slli_epi32(h, 4), c4);
    low = _mm256_min_epi32(low, _mm256_min_epi32(_mm256_min_epi32(h1, h2), _mm256_min_epi32(h3, h)));
  }

  template <bool kExact = true, class F>
  bool run16(const std::uint8_t* base, std::size_t lane_len, std::size_t k, F& fire) {
    __m128i lo[4], hi[4];
    load_group(base, lane_len, 0, k, lo);
    load_group(base, lane_len, 4, k, hi);
    for (int i = 0; i < 4; ++i, k += 4) {
      if constexpr (!kExact) {
        quad(lo[i], hi[i]);
      } else if (step<kExact>(lo[i], hi[i], k, fire) ||
          step<kExact>(_mm_srli_si128(lo[i], 4), _mm_srli_si128(hi[i], 4), k + 1, fire) ||
          step<kExact>(_mm_srli_si128(lo[i], 8), _mm_srli_si128(hi[i], 8), k + 2, fire) ||
          step<kExact>(_mm_srli_si128(lo[i], 12), _mm_srli_si128(hi[i], 12), k + 3, fire)) {
        return true;
      }
    }
    return false;
  }

  template <class F>
  bool run1(const std::uint8_t* bytes, std::size_t k, F& fire) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    return step<true>(v, _mm_srli_si128(v, 4), k, fire);
  }

  // The lanes that fired in the quiet steps since the last call.
  unsigned fired() {
    const unsigned mask = ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(low, threshold)))) & 0xFF;
    low = _mm256_set1_epi32(0x7FFFFFFF);
    return mask;
  }

  void store(std::uint32_t* out) const { _mm256_store_si256(reinterpret_cast<__m256i*>(out), h); }
};

}  // namespace

ScanResult scan_8_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                        std::uint32_t threshold, std::size_t lane_len) {
  return lane_scan<Avx2Lanes>(chunk, pos, end, hash, threshold, lane_len);
}

}  // namespace patcher_chunker::file_types::generic
