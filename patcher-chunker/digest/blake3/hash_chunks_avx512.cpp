/*
 * Supplies the sixteen-lane AVX-512 operations for the same kernel templates, using only AVX-512F
 * instructions, the feature detect() tests for. One register holds a whole 64-byte block, so
 * load_words transposes sixteen blocks in a single pass before the rounds mix the message vectors.
 * Comparisons yield one mask bit per lane rather than a vector, which the templates accept because
 * they hold the result as auto. The processor must already be known to support the unit when
 * either entry point is called.
 */
#include <immintrin.h>

#include "patcher-chunker/digest/blake3/wide_body.hpp"

namespace patcher_chunker::blake3::detail {
namespace {

// The zero-masked forms avoid a false uninitialised-value warning of GCC 12.
struct Avx512 {
  using V = __m512i;
  static constexpr int kLanes = 16;
  static V set1(std::uint32_t x) { return _mm512_set1_epi32(int(x)); }
  static V load(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static void store(std::uint32_t* p, V v) { _mm512_store_si512(p, v); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V or_(V a, V b) { return _mm512_or_si512(a, b); }
  // Lane masks; blend takes b where set.
  static __mmask16 eq(V a, V b) { return _mm512_cmpeq_epu32_mask(a, b); }
  static __mmask16 gt(V a, V b) { return _mm512_cmpgt_epu32_mask(a, b); }
  static V blend(__mmask16 mask, V a, V b) { return _mm512_mask_blend_epi32(mask, a, b); }
  // All 16 mask bits are set, so no lane is zeroed.
  static V ror16(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 16); }
  static V ror12(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 12); }
  static V ror8(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 8); }
  static V ror7(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 7); }
  // A 16 x 16 word transpose of one block of each chunk: gathers are much
  // slower than shuffles on processors with gather mitigations.
  static void load_words(const std::uint8_t* const* lanes, std::size_t offset, V* m) {
    V t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
      // Inputs may start at any address, hence the unaligned loads.
      const V a = _mm512_loadu_si512(lanes[i] + offset), b = _mm512_loadu_si512(lanes[i + 1] + offset);
      t[i] = _mm512_maskz_unpacklo_epi32(0xFFFF, a, b);
      t[i + 1] = _mm512_maskz_unpackhi_epi32(0xFFFF, a, b);
    }
    // u[4g + c], 128-bit lane L: word 4L + c of chunks 4g .. 4g+3.
    for (int g = 0; g < 16; g += 4) {
      // These act on eight 64-bit elements, so 0xFF is already the full mask.
      u[g] = _mm512_maskz_unpacklo_epi64(0xFF, t[g], t[g + 2]);
      u[g + 1] = _mm512_maskz_unpackhi_epi64(0xFF, t[g], t[g + 2]);
      u[g + 2] = _mm512_maskz_unpacklo_epi64(0xFF, t[g + 1], t[g + 3]);
      u[g + 3] = _mm512_maskz_unpackhi_epi64(0xFF, t[g + 1], t[g + 3]);
    }
    for (int c = 0; c < 4; ++c) {
      // 0x44 takes 128-bit lanes 0 and 1 of both sources, 0xEE lanes 2 and 3, so v0 holds words c
      // and 4 + c of chunks 0 to 7.
      const V v0 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[c], u[4 + c], 0x44);
      const V v1 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[c], u[4 + c], 0xEE);
      const V v2 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[8 + c], u[12 + c], 0x44);
      const V v3 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[8 + c], u[12 + c], 0xEE);
      // 0x88 keeps lanes 0 and 2 of each source, 0xDD lanes 1 and 3: for c = 1 the four results
      // are words 1, 5, 9 and 13 of all sixteen chunks.
      m[c] = _mm512_maskz_shuffle_i32x4(0xFFFF, v0, v2, 0x88);
      m[4 + c] = _mm512_maskz_shuffle_i32x4(0xFFFF, v0, v2, 0xDD);
      m[8 + c] = _mm512_maskz_shuffle_i32x4(0xFFFF, v1, v3, 0x88);
      m[12 + c] = _mm512_maskz_shuffle_i32x4(0xFFFF, v1, v3, 0xDD);
    }
  }
};

}  // namespace

// Writes all 128 words even for a short batch, so out must have room for sixteen lanes.
void hash16_avx512(const WideBatch& batch, std::uint32_t* out) { hash_many<Avx512>(batch, out); }

void jobs16_avx512(const LaneJobs& jobs, std::uint32_t* out) { hash_jobs<Avx512>(jobs, out); }

}  // namespace patcher_chunker::blake3::detail
