/*
 * Checks the two gear tables against pinned entries and against a rule for each: one AES round for
 * the threshold table, the index in the low byte for the masked one.
 */
#include "patcher-chunker/file_types/generic/gear_tables.hpp"

#include <gtest/gtest.h>
#include <wmmintrin.h>

namespace patcher_chunker::file_types::generic {
namespace {

TEST(GearTables, ThresholdTableMatchesCheckValues) {
  const std::uint32_t first[8] = {0x63636363, 0x427C7C5D, 0x5F77774B, 0x4B7B7B53,
                                  0xCBF2F25A, 0x7B6B6B73, 0x776F6F7B, 0x92C5C534};
  const std::uint32_t last[8] = {0x05414127, 0x7699998C, 0xB12D2DFF, 0xD70F0FBB,
                                 0x0DB0B0DE, 0x3A54540D, 0x10BBBBC8, 0xFC161689};
  const auto& t = threshold_gear_table();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(t[std::size_t(i)], first[i]) << i;
    EXPECT_EQ(t[std::size_t(248 + i)], last[i]) << 248 + i;
  }
}

// The target attribute allows the AES intrinsics here without enabling them for the whole build,
// so a caller must check the processor first.
__attribute__((target("aes,sse4.1"))) std::uint32_t aes_round_of(std::uint8_t x) {
  __m128i state = _mm_cvtsi32_si128(x);
  return std::uint32_t(_mm_cvtsi128_si32(_mm_aesenc_si128(state, _mm_setzero_si128())));
}

TEST(GearTables, ThresholdTableIsOneAesRound) {
  if (!__builtin_cpu_supports("aes")) GTEST_SKIP() << "no AES instructions";
  const auto& t = threshold_gear_table();
  for (int x = 0; x < 256; ++x) EXPECT_EQ(t[std::size_t(x)], aes_round_of(std::uint8_t(x))) << x;
}

TEST(GearTables, MaskedTableLowByteIsIndex) {
  const auto& t = masked_gear_table();
  // Holding the index in the low byte also makes all 256 entries distinct.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t[std::size_t(i)] & 0xFF, std::uint32_t(i)) << i;
  EXPECT_EQ(t[0], 0xB3DDA500u);
  EXPECT_EQ(t[255], 0x1CE3BFFFu);
}

}  // namespace
}  // namespace patcher_chunker::file_types::generic
