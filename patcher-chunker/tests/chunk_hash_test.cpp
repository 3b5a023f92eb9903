/*
 * Checks chunk hashing against fixed ids, against a hand-written HMAC loop, and against itself
 * when the same input arrives in pieces. A kind number picks the hash: 1 is SHA-512, 2 SHA-256, 3
 * PBKDF2 over the SHA-256 digest and 4 BLAKE3. The signed 64-bit chunk id is read from the first
 * eight bytes of the digest, so tests compare ids where a mismatch is enough and digests where
 * length or full content matters. An incremental hasher goes through create, a run of updates and
 * a single finish that consumes it.
 */
#include "patcher-chunker/digest/chunk_hash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "patcher-chunker/tests/support/memory_source.hpp"

namespace patcher_chunker {
namespace {

// The pattern restarts after 251 bytes, a prime, so neighbouring 64-byte or 1024-byte hash blocks
// hold different bytes.
std::vector<std::uint8_t> sequence(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(i % 251);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Ids computed with an independent toolchain (stdlib hashes and b3sum).
struct KnownId {
  const char* name;
  std::vector<std::uint8_t> input;
  std::int64_t sha512, sha256, pbkdf2, blake3;
};

TEST(ChunkHash, KnownIdsPerKind) {
  // 1000 bytes stay inside one 1024-byte BLAKE3 chunk, while 4097 bytes fill four and start a
  // fifth.
  const KnownId cases[] = {
      {"empty", {}, -4775804079477521457, 1449310910991872227, -1472696359751066657, -6439591158392220753},
      {"abc", bytes_of("abc"), -5009584348803518499, -1527000031757436742, 4417708024082140452, 3697813978277427044},
      {"seq1000", sequence(1000), -7345382440253680048, 2340217261537184846, 1718665620752572574,
       5400407686522091188},
      {"seq4097", sequence(4097), 2848599205965344121, -341226386337274463, 2493947261543808481,
       -4008453739822038885},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_chunk_id(c.input, 1), c.sha512);
    EXPECT_EQ(compute_chunk_id(c.input, 2), c.sha256);
    EXPECT_EQ(compute_chunk_id(c.input, 3), c.pbkdf2);
    EXPECT_EQ(compute_chunk_id(c.input, 4), c.blake3);
  }
}

TEST(ChunkHash, DigestLengthsAndKindMapping) {
  auto data = sequence(300);
  // Kinds 0, 5, 200 and 255 have no hash of their own and must fall back to kind 1.
  for (int kind : {0, 1, 5, 200, 255}) {
    EXPECT_EQ(compute_chunk_id(data, std::uint8_t(kind)), compute_chunk_id(data, 1)) << kind;
    EXPECT_EQ(compute_chunk_digest(data, std::uint8_t(kind)).size(), 64u) << kind;
  }
  for (int kind : {2, 3, 4}) EXPECT_EQ(compute_chunk_digest(data, std::uint8_t(kind)).size(), 32u) << kind;
  EXPECT_NE(compute_chunk_id(data, 2), compute_chunk_id(data, 3));
}

// PBKDF2 written out from its definition with plain HMAC calls, so the
// library's PBKDF2 is checked against something it does not share.
std::vector<std::uint8_t> pbkdf2_by_hand(const std::vector<std::uint8_t>& password) {
  std::uint8_t u[32];
  unsigned len = 0;
  // The salt is empty, so the first HMAC covers just the block number, big-endian 1. One block is
  // enough because the 32-byte output equals one SHA-256 length.
  const std::uint8_t block_index[4] = {0, 0, 0, 1};
  HMAC(EVP_sha256(), password.data(), int(password.size()), block_index, 4, u, &len);
  std::vector<std::uint8_t> t(u, u + 32);
  // Starts at 1 because the call above was the first of the 32 iterations.
  for (int i = 1; i < 32; ++i) {
    std::uint8_t next[32];
    HMAC(EVP_sha256(), password.data(), int(password.size()), u, 32, next, &len);
    std::memcpy(u, next, 32);
    for (int b = 0; b < 32; ++b) t[std::size_t(b)] ^= u[b];
  }
  return t;
}

TEST(ChunkHash, StretchedKindEqualsPbkdf2OfSha256) {
  for (std::size_t n : {0u, 1u, 64u, 5000u}) {
    auto data = chunker_test::random_bytes(n, n + 1);
    auto sha = compute_chunk_digest(data, 2);
    EXPECT_EQ(compute_chunk_digest(data, 3), pbkdf2_by_hand(sha)) << n;
  }
}

TEST(ChunkHash, IdIsLittleEndianAndSigned) {
  std::vector<std::uint8_t> low(32, 0);
  low[0] = 0xFF;
  EXPECT_EQ(chunk_id_from_digest(low), 255);
  std::vector<std::uint8_t> high(32, 0);
  high[7] = 0x80;
  EXPECT_EQ(chunk_id_from_digest(high), std::numeric_limits<std::int64_t>::min());
  high[8] = 0xFF;  // bytes past the eighth take no part
  EXPECT_EQ(chunk_id_from_digest(high), std::numeric_limits<std::int64_t>::min());
}

TEST(ChunkHash, IncrementalAgreesWithOneShotOnEverySplit) {
#ifdef __SANITIZE_ADDRESS__
  const std::size_t n = 1100;
#else
  const std::size_t n = 2100;  // past two BLAKE3 chunks
#endif
  auto data = chunker_test::random_bytes(n, 7);
  for (int kind = 1; kind <= 4; ++kind) {
    const auto whole = compute_chunk_id(data, std::uint8_t(kind));
    // Split 0 and split n leave one side empty. A finished hasher is spent, so each split creates
    // its own.
    for (std::size_t split = 0; split <= n; ++split) {
      auto hasher = ChunkHasher::create(std::uint8_t(kind));
      hasher.update(std::span(data).first(split));
      hasher.update({});
      hasher.update(std::span(data).subspan(split));
      ASSERT_EQ(std::move(hasher).finish(), whole) << "kind " << kind << " split " << split;
    }
  }
}

TEST(ChunkHash, ManySmallPiecesAgreeWithOneShot) {
  auto data = chunker_test::random_bytes(70000, 9);
  for (int kind = 1; kind <= 4; ++kind) {
    // Sizes sit on and beside the 64-byte block and 1024-byte chunk borders. The last piece is
    // clipped: with 4096 it holds 368 of the 70000 bytes.
    for (std::size_t piece : {1u, 63u, 64u, 1023u, 1024u, 1025u, 4096u}) {
      auto hasher = ChunkHasher::create(std::uint8_t(kind));
      for (std::size_t off = 0; off < data.size(); off += piece) {
        hasher.update(std::span(data).subspan(off, std::min(piece, data.size() - off)));
      }
      EXPECT_EQ(std::move(hasher).finish_digest(), compute_chunk_digest(data, std::uint8_t(kind)))
          << "kind " << kind << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace patcher_chunker
