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
  static V ror16(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 16); }
  static V ror12(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 12); }
  static V ror8(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 8); }
  static V ror7(V x) { return _mm512_maskz_ror_epi32(0xFFFF, x, 7); }
  // Word w of the same block of each of the 16 chunks (1024 bytes apart).
  static V gather(const std::uint8_t* p) {
    const __m512i idx = _mm512_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072,
                                          3328, 3584, 3840);
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, idx, p, 4);
  }
};

}  // namespace

void hash16_avx512(const std::uint8_t* input, std::uint64_t counter, std::uint32_t* out) {
  hash_many<Avx512>(input, counter, out);
}

}  // namespace patcher_chunker::blake3::detail
