#include "patcher-chunker/digest/blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "patcher-chunker/digest/blake3/compress.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"

namespace patcher_chunker::blake3 {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

nlohmann::json vectors() {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/patcher-chunker/tests/data/blake3_test_vectors.json");
  return nlohmann::json::parse(in);
}

TEST(Blake3, PublishedVectors) {
  auto cases = vectors()["cases"];
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::size_t len = c["input_len"];
    std::vector<std::uint8_t> input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = std::uint8_t(i % 251);
    const std::string expected = c["hash"].get<std::string>().substr(0, 64);
    EXPECT_EQ(hex(hash(input)), expected) << "len " << len;
    // The same bytes fed in uneven pieces, so chunk and subtree edges fall
    // inside and between updates.
    for (std::size_t piece : {1u, 63u, 1000u, 1024u, 3073u}) {
      Hasher h;
      for (std::size_t off = 0; off < len; off += piece) {
        h.update(std::span(input).subspan(off, std::min(piece, len - off)));
      }
      auto d = h.finalize();
      ASSERT_EQ(hex(d), expected) << "len " << len << " piece " << piece;
    }
  }
}

TEST(Blake3, WideChunkPathMatchesPortable) {
  // Batches of whole chunks go through the widest vector path; every batch
  // size and start counter must give the portable chaining values.
  auto input = chunker_test::random_bytes(kChunkLen * 17, 3);
  for (std::size_t count = 1; count <= 17; ++count) {
    std::array<std::uint32_t, 8> wide[17];
    hash_chunks(input.data(), count, 5000000000ull, wide);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(wide[i], detail::chunk_cv_portable(input.data() + i * kChunkLen, 5000000000ull + i))
          << count << " " << i;
    }
  }
}

}  // namespace
}  // namespace patcher_chunker::blake3
