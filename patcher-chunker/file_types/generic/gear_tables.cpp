/*
 * Supplies the two 256-entry tables that map an input byte to the 32-bit value added to the
 * rolling hash. One table is written out as literals; the other is computed at compile time from
 * finite-field arithmetic, each byte going through inversion, the S-box and the column
 * multiplications into a packed entry. Both are immutable and have static storage, so the
 * accessors need no setup call and what they return stays valid for the whole run.
 */
#include "patcher-chunker/file_types/generic/gear_tables.hpp"

namespace patcher_chunker::file_types::generic {

namespace {

// Shared with the manifest producer: changing one entry moves every boundary.
constexpr GearTable kMaskedTable = {
    0xB3DDA500, 0x356CF701, 0xA67DDB02, 0xE3108803, 0x17ED4504, 0x2E2A0405, 0x8064DA06, 0xFDB95507,
    0x7D0D8308, 0x944E7309, 0xEB38110A, 0x47E1280B, 0x48EA0C0C, 0x41861B0D, 0xA6865C0E, 0xE944010F,
    0xEE388110, 0x81A10E11, 0xCA465C12, 0xE9BCC413, 0xBF14A814, 0xAD41B115, 0x48636B16, 0x409B5E17,
    0xB0B92318, 0x1EB7C719, 0x7216F91A, 0x6144A51B, 0x4622271C, 0x4EAE211D, 0x6C7EB71E, 0x996DC21F,
    0xCF8BEA20, 0xABDD7221, 0x8ED10222, 0xCD41AA23, 0x3DE27524, 0xF6939F25, 0xFD9A2526, 0x5B9A4E27,
    0xC2660D28, 0xBBF37529, 0x6BE2E82A, 0x825EAA2B, 0x3D33342C, 0xA639392D, 0x89A6DC2E, 0x8F80882F,
    0x2B1DE730, 0x6121E631, 0x56CACE32, 0x683B4333, 0x40AF9634, 0xA17D7D35, 0x80049836, 0x40151937,
    0x29526938, 0xFCEB1439, 0xFADF0B3A, 0x101B823B, 0x11FD7F3C, 0x3CF4CC3D, 0x48658E3E, 0x83BE763F,
    0x205C3F40, 0x7FBA8941, 0x33155942, 0x9C122543, 0xBC702444, 0x31610645, 0x15058446, 0x2C3C5B47,
    0xD9C37148, 0x8FBC5C49, 0x141ED54A, 0xDAA2D64B, 0x3CEA1D4C, 0x57F4D94D, 0xAAF6B74E, 0xC6ABA94F,
    0x3D27AB50, 0x3B353B51, 0x01A06052, 0x9EF5D953, 0x72EEF654, 0x5F166155, 0x45688956, 0x59850757,
    0x6451F558, 0x75C74C59, 0x65BF105A, 0xD7AED55B, 0xD4F90D5C, 0x0473765D, 0x73D0815E, 0x5249A25F,
    0xADD47F60, 0xC3BB8E61, 0x22CDC962, 0x5B04FD63, 0x56DE4564, 0x27CA3B65, 0xDBB35C66, 0x0A363467,
    0x73087568, 0x0AB14769, 0x87A1C76A, 0x15A2026B, 0x5C9E676C, 0x11A98E6D, 0xA59F606E, 0x8737216F,
    0x1EAA8370, 0xC7E5D971, 0xD4629F72, 0x1B038173, 0xE91CAD74, 0x6041B375, 0x360B0776, 0xA1466277,
    0x6F527878, 0xD4BA8279, 0x305E027A, 0xF4C11E7B, 0x185F7A7C, 0xFCE7E77D, 0xF0E1F97E, 0x06DD287F,
    0xE1AC2880, 0xF94F5681, 0x2927A882, 0x5575BA83, 0x4F1F1F84, 0x0F129A85, 0x287EF186, 0xC1593487,
    0x7145DC88, 0x89885489, 0xD947A48A, 0x9ADFEB8B, 0x5E79028C, 0xBE7A4D8D, 0xB4F7978E, 0xB8DD618F,
    0x6C2DF190, 0x67AAA291, 0x054E1292, 0x4DA81593, 0x029EAA94, 0x82D4F795, 0x5CF9FD96, 0x240A6297,
    0x6B6A6A98, 0xEE55CA99, 0x5220ED9A, 0xF335A69B, 0xDE9B0F9C, 0x6C88139D, 0x5220589E, 0xE27AE19F,
    0xB3ECBFA0, 0xAC04FAA1, 0x92E177A2, 0xA91CEFA3, 0xC69F79A4, 0xB4498CA5, 0xE71C60A6, 0x2FDBF8A7,
    0xBD864DA8, 0xC49D82A9, 0xABFD66AA, 0x14FA26AB, 0x260624AC, 0xBB8854AD, 0x60E09EAE, 0xAA57E2AF,
    0x6F2BBDB0, 0x3B98EDB1, 0xE1C91AB2, 0xD20441B3, 0x51CA77B4, 0x1AC8FBB5, 0x7AB2B2B6, 0xB34787B7,
    0x6677C7B8, 0x0F1BA8B9, 0x49C24BBA, 0xF63479BB, 0x482459BC, 0xC619CCBD, 0x9791EBBE, 0x1C58E4BF,
    0xAAAD0FC0, 0xE6DCF3C1, 0xDFF1A8C2, 0xB45BBAC3, 0xAB250EC4, 0x71C240C5, 0x0E251BC6, 0xE0725BC7,
    0x99AD85C8, 0xFB1E03C9, 0x59BCE4CA, 0x9B6735CB, 0x9BD1F7CC, 0x79C51ECD, 0x82DD19CE, 0xFC32BACF,
    0x9613FCD0, 0x2203A4D1, 0x131D7AD2, 0x76D20BD3, 0x56FAF7D4, 0xFD3906D5, 0xCD5383D6, 0xB9C4DCD7,
    0x63A2F4D8, 0xE63C9AD9, 0x898204DA, 0x3B4D56DB, 0x50C914DC, 0xE4FEAEDD, 0x4A624CDE, 0x65D6BADF,
    0x0823CDE0, 0x3D7AFBE1, 0xD2C7DBE2, 0x9C5D34E3, 0x9DD03EE4, 0x726C5BE5, 0xB2AFB8E6, 0xB4A493E7,
    0x8660B3E8, 0x916FB0E9, 0x23A7E1EA, 0x9DA958EB, 0x4F011CEC, 0x8E0B7DED, 0xCC1AFBEE, 0x528554EF,
    0xECC326F0, 0xADEED0F1, 0x114000F2, 0x38B4DEF3, 0x966AEAF4, 0x5DF21CF5, 0x881B42F6, 0xD7AE02F7,
    0x0F24F4F8, 0x421786F9, 0xDDEAF8FA, 0xE79191FB, 0xED59F8FC, 0xB0147FFD, 0x337561FE, 0x1CE3BFFF,
};

// Multiplies by 2 in the AES field: a bit shifted out of the top is folded back with 0x1B, so 0x80
// gives 0x1B while 0x40 gives 0x80.
constexpr std::uint8_t xtime(std::uint8_t v) { return std::uint8_t((v << 1) ^ ((v & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication in which addition is XOR: a doubles each round and is added where b
// has a set bit. For b = 3 that gives a ^ xtime(a); b = 0 skips the loop and gives 0.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// a^254 is the multiplicative inverse (and 0 for 0); square-and-multiply keeps
// the compile-time evaluation within every compiler's step limit.
constexpr std::uint8_t gf_inverse(std::uint8_t a) {
  std::uint8_t result = 1, base = a;
  // 254 is binary 11111110, so the first round only squares and the other seven multiply in a^2,
  // a^4 up to a^128, whose exponents add up to 254.
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1) result = gf_mul(result, base);
    base = gf_mul(base, base);
  }
  return result;
}

// v is promoted to int before the shift, so the cast is what drops the bits above the eighth.
constexpr std::uint8_t rotl8(std::uint8_t v, int n) { return std::uint8_t((v << n) | (v >> (8 - n))); }

// The inverse followed by the AES affine step. Zero maps to 0x63; 1 is its own inverse, its
// rotations XOR to 0x1F, and the result is 0x7C.
constexpr std::uint8_t sbox(std::uint8_t x) {
  std::uint8_t b = gf_inverse(x);
  return std::uint8_t(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

// One AES round with a zero key on a state whose byte 0 is x and whose other
// bytes are 0: the other three bytes of the first column arrive as S-box(0).
constexpr GearTable make_aes_table() {
  GearTable t{};
  // The counter is an int because an 8-bit one would wrap at 255 and never end the loop.
  for (int x = 0; x < 256; ++x) {
    std::uint8_t s = sbox(std::uint8_t(x));
    // With S-box(0) = 0x63, the three other bytes add 3 * 0x63 = 0xA5 to byte 0 and 2 * 0x63 =
    // 0xC6 to byte 3, and cancel out in the two middle bytes. The AES-NI scanner's piece_entries
    // builds entries from the same two constants, so both must agree.
    std::uint32_t b0 = std::uint8_t(gf_mul(s, 2) ^ 0xA5);
    std::uint32_t b3 = std::uint8_t(gf_mul(s, 3) ^ 0xC6);
    // Byte 0 goes lowest, matching the little-endian dword the AES instructions produce. For x =
    // 1, s = 0x7C gives 0x427C7C5D.
    t[std::size_t(x)] = b0 | std::uint32_t(s) << 8 | std::uint32_t(s) << 16 | b3 << 24;
  }
  return t;
}

constexpr GearTable kThresholdTable = make_aes_table();

}  // namespace

const GearTable& masked_gear_table() { return kMaskedTable; }
const GearTable& threshold_gear_table() { return kThresholdTable; }
// The pointer carries no length: an index must stay below 256, which any byte value does.
const std::uint32_t* threshold_gear_entries() { return kThresholdTable.data(); }

}  // namespace patcher_chunker::file_types::generic
