#pragma once
// The 16x16 dword transpose of the 16-lane scanners. Only files compiled for
// AVX-512F include it, and like lane_scan_body.hpp it has internal linkage,
// so no copy built for that unit can be picked for other files.

#include <immintrin.h>

#include <cstddef>

namespace patcher_chunker::file_types::generic {
namespace {

// Rows a[0..15] (clobbered) to columns: dword j of w[q] is dword q of a[j].
[[gnu::always_inline]] inline void transpose_16x16(__m512i a[16], __m512i w[16]) {
  __m512i b[16];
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
  for (std::size_t r = 0; r < 4; ++r) {
    const __m512i c_lo = _mm512_shuffle_i32x4(a[r], a[4 + r], 0x44), c_hi = _mm512_shuffle_i32x4(a[r], a[4 + r], 0xEE);
    const __m512i d_lo = _mm512_shuffle_i32x4(a[8 + r], a[12 + r], 0x44);
    const __m512i d_hi = _mm512_shuffle_i32x4(a[8 + r], a[12 + r], 0xEE);
    w[r] = _mm512_shuffle_i32x4(c_lo, d_lo, 0x88);
    w[4 + r] = _mm512_shuffle_i32x4(c_lo, d_lo, 0xDD);
    w[8 + r] = _mm512_shuffle_i32x4(c_hi, d_hi, 0x88);
    w[12 + r] = _mm512_shuffle_i32x4(c_hi, d_hi, 0xDD);
  }
}

}  // namespace
}  // namespace patcher_chunker::file_types::generic
