/*
 * Works out once which boundary scanners can run here, then answers from the stored result. Each
 * level needs both the processor's feature bits and the operating system's saving of the matching
 * registers, so detection climbs step by step and stops at the first thing lacking.
 */
#include "patcher-chunker/chunker/cpu_features.hpp"

#include <cpuid.h>

namespace patcher_chunker {

namespace {

std::uint64_t xgetbv0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return std::uint64_t(hi) << 32 | lo;
}

struct Features {
  std::uint32_t level = 1;
  bool avx512bw = false;  // with AES-NI, AVX2 and the operating system's zmm state
};

Features detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return {1};
  const bool sse41 = (c & (1u << 19)) != 0;
  const bool aes = (c & (1u << 25)) != 0;
  const bool osxsave = (c & (1u << 27)) != 0;
  if (!aes || !sse41) return {1};
  // xgetbv is an illegal instruction unless the system has enabled OSXSAVE, so this test must come
  // before xgetbv0().
  if (!osxsave) return {2};
  const std::uint64_t xcr0 = xgetbv0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return {2};
  const bool avx2 = (b & (1u << 5)) != 0;
  const bool avx512f = (b & (1u << 16)) != 0;
  const bool avx512bw = (b & (1u << 30)) != 0;
  const bool vaes = (c & (1u << 9)) != 0;
  if (!ymm_state || !avx2) return {2};
  if (!zmm_state || !avx512f || !avx512bw) return {3};
  // Without VAES the level stays 3, but the AVX-512BW flag is still set.
  return {vaes ? 4u : 3u, true};
}

// The processor does not change under a running process; detect once.
const Features& features() {
  static const Features f = detect();
  return f;
}

}  // namespace

std::uint32_t highest_simd_level() { return features().level; }

bool has_avx512bw() { return features().avx512bw; }

}  // namespace patcher_chunker
