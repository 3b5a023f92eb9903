/*
 * Supplies the eight-lane AVX2 operations on which the templates of wide_body.hpp run the BLAKE3
 * compression. The templates take Avx2 as a type parameter: load_words turns eight input blocks
 * into sixteen message vectors, and the rounds mix them with add, xor_ and the rotations. The
 * comparisons and blend serve only job batches whose lanes end differently. Neither entry point
 * checks the processor, so the caller must have chosen a usable unit first.
 */
#include <immintrin.h>

#include "patcher-chunker/digest/blake3/wide_body.hpp"

namespace patcher_chunker::blake3::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static V set1(std::uint32_t x) { return _mm256_set1_epi32(int(x)); }
  // The aligned forms fault unless p is 32-byte aligned; the kernels' arrays are alignas(64).
  static V load(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  // Lane masks are all-ones or all-zero words; blend takes b where set.
  static V eq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
  // A signed comparison, which is enough for block indices of 0 to 15.
  static V gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  static V blend(V mask, V a, V b) { return _mm256_blendv_epi8(a, b, mask); }
  static V ror16(V x) {
    // The shuffle works within each 128-bit half, hence the repeated indices: 0x44332211 becomes
    // 0x22114433.
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static V ror8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0,
                                                   5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static V ror12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V ror7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  // Two 8 x 8 word transposes per block (its two halves): gathers are much
  // slower than shuffles on processors with gather mitigations.
  static void load_words(const std::uint8_t* const* lanes, std::size_t offset, V* m) {
    for (int half = 0; half < 2; ++half) {
      V r[8], t[8], u[8];
      for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[i] + offset + 32 * half));
      }
      for (int i = 0; i < 8; i += 2) {
        // Pairs words of neighbouring lanes: t[0] starts with word 0 of lanes 0 and 1, then word 1
        // of both.
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
      }
      // u[4g + c], 128-bit half H: word 4H + c of lanes 4g .. 4g+3.
      for (int g = 0; g < 8; g += 4) {
        u[g] = _mm256_unpacklo_epi64(t[g], t[g + 2]);
        u[g + 1] = _mm256_unpackhi_epi64(t[g], t[g + 2]);
        u[g + 2] = _mm256_unpacklo_epi64(t[g + 1], t[g + 3]);
        u[g + 3] = _mm256_unpackhi_epi64(t[g + 1], t[g + 3]);
      }
      for (int c = 0; c < 4; ++c) {
        // 0x20 joins the low halves, 0x31 the high ones: with half 1 and c 2 they give words 10
        // and 14.
        m[8 * half + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
        m[8 * half + 4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
      }
    }
  }
};

}  // namespace

void hash8_avx2(const WideBatch& batch, std::uint32_t* out) { hash_many<Avx2>(batch, out); }

void jobs8_avx2(const LaneJobs& jobs, std::uint32_t* out) { hash_jobs<Avx2>(jobs, out); }

}  // namespace patcher_chunker::blake3::detail
