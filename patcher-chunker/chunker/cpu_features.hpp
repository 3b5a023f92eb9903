#pragma once

#include <cstdint>

namespace patcher_chunker {

// The highest boundary-scanner level this processor (and operating system)
// supports: 1 scalar, 2 AES-NI, 3 AES-NI and AVX2, 4 AES-NI and AVX-512F/BW,
// 5 AVX-512F/BW and VAES.
std::uint32_t highest_simd_level();

}  // namespace patcher_chunker
