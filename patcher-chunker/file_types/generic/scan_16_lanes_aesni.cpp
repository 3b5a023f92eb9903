#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "patcher-chunker/file_types/generic/vector_scan.hpp"

#include "patcher-chunker/file_types/generic/lane_scan_body.hpp"
#include "patcher-chunker/file_types/generic/transpose_16x16.hpp"

// The 16-lane scan for AVX-512 processors whose AES instructions only take
// 128 bits: the hashes run in 512-bit registers and every S-box step is a
// 128-bit AESENC or AESENCLAST.

namespace patcher_chunker::file_types::generic {
namespace {

// The table entries of sixteen lanes' bytes of one step (byte j: lane j): a
// table entry is one AES round over the column (x, 0, 0, 0), so each group of
// four lanes takes one AESENC over its bytes widened to columns.
[[gnu::always_inline]] inline __m512i step_entries(__m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  auto group = [&](__m128i b) { return _mm_aesenc_si128(_mm_cvtepu8_epi32(b), zero); };
  const __m256i lo = _mm256_set_m128i(group(_mm_srli_si128(bytes, 4)), group(bytes));
  const __m256i hi = _mm256_set_m128i(group(_mm_srli_si128(bytes, 12)), group(_mm_srli_si128(bytes, 8)));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Sixteen lanes' bytes of steps k..k+63 (lane j at base + j * lane_len + k),
// each 16-byte piece through one AESENCLAST with a zero key, then regrouped
// by a 16x16 dword transpose: dword j of w[q] holds lane j's dword q, whose
// byte r is the S-box of step 16 (q / 4) + 4 ((q % 4 + r) % 4) + r, as
// AESENCLAST moves row r of column c + r to column c. One AESENCLAST
// substitutes sixteen bytes where an AESENC yields four entries, and the
// S-box comes before the transpose so that the pieces are loaded straight
// into xmm registers and only inserted, never extracted. `ahead` is the
// distance to the same lane of the next block (0: none), whose same step is fetched
// now (prefetches past the input never fault).
[[gnu::always_inline]] inline void substitute64(const std::uint8_t* base, std::size_t lane_len, std::size_t k,
                                                std::size_t ahead, __m512i w[16]) {
  const __m128i zero = _mm_setzero_si128();
  __m512i a[16];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < 16; ++j) {
    const std::uint8_t* row = base + j * lane_len + k;
    if (ahead != 0) _mm_prefetch(reinterpret_cast<const char*>(row + ahead), _MM_HINT_T0);
    __m128i s[4];
    for (std::size_t i = 0; i < 4; ++i) {
      s[i] = _mm_aesenclast_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * i)), zero);
    }
    a[j] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set_m128i(s[1], s[0])), _mm256_set_m128i(s[3], s[2]), 1);
  }
  transpose_16x16(a, w);
}

// The entries of the sixteen steps of one piece, t[i] for step i, from its
// four substituted dwords w[0..3] (see substitute64). With s the S-box of a
// byte, its entry's bytes are 2s ^ 0xA5, s, s and 3s ^ 0xC6 (products in
// GF(2^8)): one shuffle per register puts each dword's four steps into the
// four lanes' rows, and unpacks assemble the entries from s and 2s.
[[gnu::always_inline]] inline void piece_entries(const __m512i w[4], __m512i t[16]) {
  const __m512i to_rows = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  // 2s ^ 0xA5 is (s + s) ^ 0xA5, or ^ (0xA5 ^ 0x1B) where s + s carried out.
  const __m512i low_byte = _mm512_set1_epi8(std::int8_t(0xA5)),
                low_carried = _mm512_set1_epi8(std::int8_t(0xA5 ^ 0x1B)),
                high_from_low = _mm512_set1_epi8(std::int8_t(0xA5 ^ 0xC6));
#pragma GCC unroll 4
  for (std::size_t c = 0; c < 4; ++c) {
    // Byte 4r + i of each 128-bit lane: row r of that lane's lane i.
    __m512i s = _mm512_shuffle_epi8(w[c], to_rows);
    // Byte operations commute with the shuffle, and the compiler would
    // shuffle once more for s + s: keep s as it is.
    __asm__("" : "+v"(s));
    const __m512i b0 =
        _mm512_xor_si512(_mm512_add_epi8(s, s), _mm512_mask_blend_epi8(_mm512_movepi8_mask(s), low_byte, low_carried));
    const __m512i b3 = _mm512_ternarylogic_epi32(b0, s, high_from_low, 0x96);
    const __m512i p_lo = _mm512_unpacklo_epi8(b0, s), p_hi = _mm512_unpackhi_epi8(b0, s);
    const __m512i q_lo = _mm512_unpacklo_epi8(s, b3), q_hi = _mm512_unpackhi_epi8(s, b3);
    t[4 * ((c + 0) % 4) + 0] = _mm512_unpacklo_epi16(p_lo, q_lo);
    t[4 * ((c + 1) % 4) + 1] = _mm512_unpackhi_epi16(p_lo, q_lo);
    t[4 * ((c + 2) % 4) + 2] = _mm512_unpacklo_epi16(p_hi, q_hi);
    t[4 * ((c + 3) % 4) + 3] = _mm512_unpackhi_epi16(p_hi, q_hi);
  }
}

// Sixteen lanes in one register. Each step is a chain of two adds, shorter
// than the work that builds its entries, so one register keeps the vector
// units busy; and fewer lanes than the 512-bit AES scan's 64 take less
// warm-up per block (32 steps per lane).
struct Lanes16 {
  static constexpr std::size_t kLanes = 16;
  __m512i h;
  __m512i threshold;
  // The lowest hash of the quiet steps since the last fired() (signed order).
  __m512i low = _mm512_set1_epi32(0x7FFFFFFF);

  Lanes16(const std::uint32_t* hashes, std::int32_t thr)
      : h(_mm512_load_si512(hashes)), threshold(_mm512_set1_epi32(thr)) {}

  // Quiet steps (kExact false) only track the lowest hash for fired().
  template <bool kExact, class F>
  [[gnu::always_inline]] bool step(__m128i bytes, std::size_t k, F& fire) {
    h = _mm512_add_epi32(_mm512_add_epi32(h, h), step_entries(bytes));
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
          step<kExact>(_mm_unpacklo_epi64(t2, t3), k + 2, fire) ||
          step<kExact>(_mm_unpackhi_epi64(t2, t3), k + 3, fire)) {
        return true;
      }
    }
    return false;
  }

  template <class F>
  bool run1(const std::uint8_t* bytes, std::size_t k, F& fire) {
    return step<true>(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)), k, fire);
  }

  // Steps k..k+63 without a branch per step. The entries stay, so that the
  // pieces in which a lane that may still hold the cut fired are replayed
  // step by step from their first hash, with a compare per step and no
  // entries to build again. `live` is the caller's set of such lanes, which
  // `fire` narrows.
  template <class F>
  bool run64(const std::uint8_t* base, std::size_t lane_len, std::size_t k, std::size_t /*warm*/,
             const std::uint64_t& live, F& fire, std::size_t ahead) {
    __m512i w[16];
    substitute64(base, lane_len, k, ahead, w);
    alignas(64) __m512i t[4][16];
    __m512i first[4], piece_low[4];
#pragma GCC unroll 4
    for (std::size_t piece = 0; piece < 4; ++piece) {
      first[piece] = h;
      piece_low[piece] = _mm512_set1_epi32(0x7FFFFFFF);
      piece_entries(w + 4 * piece, t[piece]);
      for (const __m512i& entry : t[piece]) {
        h = _mm512_add_epi32(_mm512_add_epi32(h, h), entry);
        piece_low[piece] = _mm512_min_epi32(piece_low[piece], h);
      }
    }
    const __m512i last = h;
    for (std::size_t piece = 0; piece < 4; ++piece) {
      if ((_mm512_cmple_epi32_mask(piece_low[piece], threshold) & live) == 0) continue;
      // fire() reads the lanes' hashes at the step it is called for.
      h = first[piece];
      for (std::size_t i = 0; i < 16; ++i) {
        h = _mm512_add_epi32(_mm512_add_epi32(h, h), t[piece][i]);
        const unsigned mask = _mm512_cmple_epi32_mask(h, threshold);
        if (mask != 0 && fire(mask, k + 16 * piece + i)) return true;
      }
    }
    h = last;
    return false;
  }

  // The lanes that fired in the quiet steps since the last call.
  unsigned fired() {
    const unsigned mask = _mm512_cmple_epi32_mask(low, threshold);
    low = _mm512_set1_epi32(0x7FFFFFFF);
    return mask;
  }

  void store(std::uint32_t* out) const { _mm512_store_si512(out, h); }
};

}  // namespace

ScanResult scan_16_lanes_aesni(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                               std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead) {
  return lane_scan<Lanes16>(chunk, pos, end, hash, threshold, lane_len, fetch_ahead);
}

}  // namespace patcher_chunker::file_types::generic
