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

  // Sixteen quiet steps. The table entry of byte x is one AES round over the
  // column (x, 0, 0, 0): with s the S-box of x, its bytes are 2s ^ 0xA5, s, s
  // and 3s ^ 0xC6 (products in GF(2^8)). Where the exact steps spend an
  // AESENC and a widening per four entries, one AESENCLAST substitutes
  // sixteen bytes (four steps of four lanes) and unpacks assemble the entries
  // from s and 2s: fewer instructions per byte without 256-bit AES.
  [[gnu::always_inline]] void quiet16(const std::uint8_t* base, std::size_t lane_len, std::size_t k) {
    __m128i lo[4], hi[4];
    load_group(base, lane_len, 0, k, lo);
    load_group(base, lane_len, 4, k, hi);
    const __m128i zero = _mm_setzero_si128();
    // AESENCLAST moves row r of column c + r to column c before it
    // substitutes (rows are lanes, columns steps here): move every byte back.
    const __m256i unshift = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
    const __m256i reduce = _mm256_set1_epi8(0x1B), low_byte = _mm256_set1_epi8(std::int8_t(0xA5)),
                  high_byte = _mm256_set1_epi8(std::int8_t(0xC6));
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      const __m256i s = _mm256_shuffle_epi8(
          _mm256_set_m128i(_mm_aesenclast_si128(hi[q], zero), _mm_aesenclast_si128(lo[q], zero)), unshift);
      const __m256i twice = _mm256_xor_si256(
          _mm256_add_epi8(s, s), _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_setzero_si256(), s), reduce));
      const __m256i b0 = _mm256_xor_si256(twice, low_byte);
      const __m256i b3 = _mm256_xor_si256(_mm256_xor_si256(twice, s), high_byte);
      // Byte 4c + r of each half is step c of lane r (of that half's four).
      const __m256i p_lo = _mm256_unpacklo_epi8(b0, s), p_hi = _mm256_unpackhi_epi8(b0, s);
      const __m256i q_lo = _mm256_unpacklo_epi8(s, b3), q_hi = _mm256_unpackhi_epi8(s, b3);
      const __m256i t[4] = {_mm256_unpacklo_epi16(p_lo, q_lo), _mm256_unpackhi_epi16(p_lo, q_lo),
                            _mm256_unpacklo_epi16(p_hi, q_hi), _mm256_unpackhi_epi16(p_hi, q_hi)};
      for (const __m256i& entry : t) {
        h = _mm256_add_epi32(_mm256_add_epi32(h, h), entry);
        low = _mm256_min_epi32(low, h);
      }
    }
  }

  template <bool kExact = true, class F>
  bool run16(const std::uint8_t* base, std::size_t lane_len, std::size_t k, F& fire) {
    if constexpr (!kExact) {
      quiet16(base, lane_len, k);
      return false;
    }
    __m128i lo[4], hi[4];
    load_group(base, lane_len, 0, k, lo);
    load_group(base, lane_len, 4, k, hi);
    for (int i = 0; i < 4; ++i, k += 4) {
      if (step<kExact>(lo[i], hi[i], k, fire) ||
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
                        std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead) {
  return lane_scan<Avx2Lanes>(chunk, pos, end, hash, threshold, lane_len, fetch_ahead);
}

}  // namespace patcher_chunker::file_types::generic
