#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "patcher-chunker/file_types/generic/gear_tables.hpp"
#include "patcher-chunker/file_types/generic/vector_scan.hpp"

#include "patcher-chunker/file_types/generic/lane_scan_body.hpp"

namespace patcher_chunker::file_types::generic {
namespace {

struct Sse4Lanes {
  static constexpr std::size_t kLanes = 4;
  __m128i h;
  __m128i threshold;
  // The lowest hash of the quiet steps since the last fired() (signed order).
  __m128i low = _mm_set1_epi32(0x7FFFFFFF);

  Sse4Lanes(const std::uint32_t* hashes, std::int32_t thr)
      : h(_mm_load_si128(reinterpret_cast<const __m128i*>(hashes))), threshold(_mm_set1_epi32(thr)) {}

  // bytes: dword 0 holds the four lanes' bytes of this step.
  // Quiet steps (kExact false) only track the lowest hash for fired().
  template <bool kExact, class F>
  [[gnu::always_inline]] bool step(__m128i bytes, std::size_t k, F& fire) {
    const __m128i t = _mm_aesenc_si128(_mm_cvtepu8_epi32(bytes), _mm_setzero_si128());
    h = _mm_add_epi32(_mm_add_epi32(h, h), t);
    if constexpr (!kExact) {
      low = _mm_min_epi32(low, h);
      return false;
    }
    const unsigned mask = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(h, threshold)))) & 0xF;
    return mask != 0 && fire(mask, k);
  }

  template <bool kExact = true, class F>
  bool run16(const std::uint8_t* base, std::size_t lane_len, std::size_t k, F& fire) {
    __m128i q[4];
    load_group(base, lane_len, 0, k, q);
    for (int i = 0; i < 4; ++i, k += 4) {
      if (step<kExact>(q[i], k, fire) || step<kExact>(_mm_srli_si128(q[i], 4), k + 1, fire) ||
          step<kExact>(_mm_srli_si128(q[i], 8), k + 2, fire) || step<kExact>(_mm_srli_si128(q[i], 12), k + 3, fire)) {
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
    const unsigned mask = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(low, threshold)))) & 0xF;
    low = _mm_set1_epi32(0x7FFFFFFF);
    return mask;
  }

  void store(std::uint32_t* out) const { _mm_store_si128(reinterpret_cast<__m128i*>(out), h); }
};

}  // namespace

ScanResult scan_4_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                        std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead) {
  return lane_scan<Sse4Lanes>(chunk, pos, end, hash, threshold, lane_len, fetch_ahead);
}

}  // namespace patcher_chunker::file_types::generic
