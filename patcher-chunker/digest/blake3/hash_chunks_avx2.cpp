#include <immintrin.h>

#include "patcher-chunker/digest/blake3/wide_body.hpp"

namespace patcher_chunker::blake3::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static V set1(std::uint32_t x) { return _mm256_set1_epi32(int(x)); }
  static V load(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V ror16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static V ror8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0,
                                                   5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static V ror12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V ror7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static void load_words(const std::uint8_t* block, V* m) {
    const __m256i idx = _mm256_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792);
    for (int w = 0; w < 16; ++w) m[w] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(block + 4 * w), idx, 4);
  }
};

}  // namespace

void hash8_avx2(const std::uint8_t* input, std::uint64_t counter, std::uint32_t* out) {
  hash_many<Avx2>(input, counter, out);
}

}  // namespace patcher_chunker::blake3::detail
