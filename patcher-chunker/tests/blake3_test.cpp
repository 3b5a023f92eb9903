#include "patcher-chunker/digest/blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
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

constexpr Unit kUnits[] = {Unit::portable, Unit::avx2, Unit::avx512};

std::array<std::uint32_t, 8> parent_portable(const std::array<std::uint32_t, 8>& l, const std::array<std::uint32_t, 8>& r) {
  std::uint32_t m[16];
  std::memcpy(m, l.data(), 32);
  std::memcpy(m + 8, r.data(), 32);
  return detail::first_eight(detail::compress(detail::kIv, m, 0, kBlockLen, detail::kParent));
}

TEST(Blake3, WidePathsMatchPortable) {
  // Batches of whole chunks and of parent nodes go through each vector unit;
  // every batch size and start counter must give the portable values.
  auto input = chunker_test::random_bytes(kChunkLen * 40, 3);
  std::array<std::uint32_t, 8> cvs[40];
  for (std::size_t i = 0; i < 40; ++i) cvs[i] = detail::chunk_cv_portable(input.data() + i * kChunkLen, 5000000000ull + i);
  for (Unit unit : kUnits) {
    for (std::size_t count = 1; count <= 40; ++count) {
      std::array<std::uint32_t, 8> wide[40];
      hash_chunks(unit, input.data(), count, 5000000000ull, wide);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(wide[i], cvs[i]) << int(unit) << " " << count << " " << i;
      if (count > 20) continue;
      std::array<std::uint32_t, 8> parents[20];
      hash_parents(unit, cvs, count, parents);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(parents[i], parent_portable(cvs[2 * i], cvs[2 * i + 1])) << int(unit) << " " << count << " " << i;
      }
    }
  }
}

TEST(Blake3, EveryUnitGivesThePortableHash) {
  // Lengths around subtree edges, unaligned starts and uneven updates: the
  // subtree split of the wide paths must never change the tree.
  auto data = chunker_test::random_bytes(700 * kChunkLen + 64, 9);
  for (std::size_t len : {std::size_t(0), std::size_t(1025), 128 * kChunkLen, 128 * kChunkLen + 1, 255 * kChunkLen + 7,
                          700 * kChunkLen}) {
    for (std::size_t offset : {0u, 1u, 7u}) {
      std::span<const std::uint8_t> input(data.data() + offset, len);
      Hasher reference(Unit::portable);
      reference.update(input);
      const auto expected = reference.finalize();
      for (Unit unit : kUnits) {
        for (std::size_t piece : {std::size_t(3 * kChunkLen + 5), std::size_t(64 * kChunkLen), len + 1}) {
          Hasher h(unit);
          for (std::size_t off = 0; off < len; off += piece) h.update(input.subspan(off, std::min(piece, len - off)));
          ASSERT_EQ(h.finalize(), expected) << len << " " << offset << " " << int(unit) << " " << piece;
        }
      }
    }
  }
}

TEST(Blake3, ManyInputsSideBySide) {
  // Inputs of every length around leaf edges, several at once at uneven
  // starts, with single leaves, odd leaf counts and an empty input among
  // them: each unit must give every input's own hash.
  auto data = chunker_test::random_bytes(200 * kChunkLen, 11);
  std::vector<std::size_t> lens = {0, 1, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3072, 3073,
                                   15 * kChunkLen + 1, 16 * kChunkLen, 17 * kChunkLen - 1, 53 * kChunkLen + 17};
  for (std::size_t leaves = 1; leaves <= 40; ++leaves) {
    for (std::size_t delta : {std::size_t(0), std::size_t(1), kChunkLen - 1}) lens.push_back(leaves * kChunkLen - delta);
  }
  std::vector<std::span<const std::uint8_t>> inputs;
  std::vector<std::array<std::uint8_t, kOutLen>> expected;
  std::size_t at = 0;
  for (std::size_t len : lens) {
    at = (at + 7) % (data.size() - len);
    inputs.push_back(std::span(data).subspan(at, len));
    Hasher reference(Unit::portable);
    reference.update(inputs.back());
    expected.push_back(reference.finalize());
    at += len / 3;
  }
  for (Unit unit : kUnits) {
    // All at once, one at a time, and in groups that split the list unevenly,
    // each fetching other bytes meanwhile (all, none, a partial line).
    for (auto [group, fetch_len] : {std::pair{inputs.size(), data.size()}, std::pair{std::size_t(1), std::size_t(0)},
                                    std::pair{std::size_t(5), std::size_t(100)}}) {
      for (std::size_t first = 0; first < inputs.size(); first += group) {
        const std::size_t count = std::min(group, inputs.size() - first);
        std::vector<std::array<std::uint8_t, kOutLen>> out(count);
        hash_many(unit, std::span(inputs).subspan(first, count), out.data(), std::span(data).first(fetch_len));
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(out[i], expected[first + i]) << int(unit) << " len " << inputs[first + i].size() << " group " << group;
        }
      }
    }
  }
}

TEST(Blake3, ManyInputsPublishedVectors) {
  auto cases = vectors()["cases"];
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::size_t len = c["input_len"];
    auto& input = inputs.emplace_back(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = std::uint8_t(i % 251);
    expected.push_back(c["hash"].get<std::string>().substr(0, 64));
  }
  std::vector<std::span<const std::uint8_t>> spans(inputs.begin(), inputs.end());
  for (Unit unit : kUnits) {
    std::vector<std::array<std::uint8_t, kOutLen>> out(spans.size());
    hash_many(unit, spans, out.data());
    for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(hex(out[i]), expected[i]) << int(unit) << " len " << spans[i].size();
  }
}

}  // namespace
}  // namespace patcher_chunker::blake3
