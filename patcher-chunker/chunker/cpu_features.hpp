#pragma once

#include <cstdint>

namespace patcher_chunker {

// The highest boundary-scanner level this processor (and operating system)
// supports: 1 scalar, 2 AES-NI, 3 AES-NI and AVX2, 4 AVX-512F/BW and VAES.
std::uint32_t highest_simd_level();

// Whether the processor (and operating system) has AVX-512F/BW, which the
// 16-lane scanner with 128-bit AES at level 3 needs.
bool has_avx512bw();

}  // namespace patcher_chunker
