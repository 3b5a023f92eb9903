/*
 * Turns chunk bytes into a digest under one of four hash kinds, and a digest into a 64-bit chunk
 * id. A kind byte is first mapped to a kind, which then picks between the BLAKE3 code and
 * OpenSSL's EVP interface; one SHA-256 kind adds a PBKDF2 pass at the end. Bytes can arrive in
 * pieces through a hasher (create, then updates, then one finishing call), whole in one call, or
 * as a batch of ranges. For the same bytes and kind these routes must give the same digest, since
 * ids are derived from it.
 */
#include "patcher-chunker/digest/chunk_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <variant>

#include "patcher-chunker/digest/blake3/blake3.hpp"

namespace patcher_chunker {

namespace {

// Part of the digest's definition: another count would change every digest and id of the PBKDF2
// kind.
constexpr int kPbkdf2Iterations = 32;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// OpenSSL only fails here on allocation failure or a broken build; a chunk id
// computed from a half-initialised context would be silently wrong, so stop.
void require(int ok) {
  if (ok != 1) std::abort();
}

// Sha256Pbkdf2 gets plain SHA-256 here because stretch() runs on the finished digest. Callers
// branch off Blake3 first; it would otherwise fall through to SHA-256 as well.
const EVP_MD* md_for(ChunkHashKind kind) { return kind == ChunkHashKind::Sha512 ? EVP_sha512() : EVP_sha256(); }

// Uses the digest as the password with no salt, so equal chunks still get equal results. The
// output stays 32 bytes, matching chunk_digest_len.
std::vector<std::uint8_t> stretch(std::span<const std::uint8_t> sha256) {
  std::vector<std::uint8_t> out(32);
  require(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(sha256.data()), int(sha256.size()), nullptr, 0,
                            kPbkdf2Iterations, EVP_sha256(), int(out.size()), out.data()));
  return out;
}

}  // namespace

// The variant holds the BLAKE3 hasher exactly when kind is Blake3. The kind is kept as well
// because both SHA-256 kinds use the same context type and differ only when finishing.
struct ChunkHasher::State {
  ChunkHashKind kind;
  std::variant<MdCtx, blake3::Hasher> impl;
};

ChunkHashKind chunk_hash_kind_from_byte(std::uint8_t kind) {
  switch (kind) {
    case 2:
      return ChunkHashKind::Sha256;
    case 3:
      return ChunkHashKind::Sha256Pbkdf2;
    case 4:
      return ChunkHashKind::Blake3;
    default:
      return ChunkHashKind::Sha512;
  }
}

std::size_t chunk_digest_len(ChunkHashKind kind) { return kind == ChunkHashKind::Sha512 ? 64 : 32; }

// Digest bytes 01 02 followed by zeros give 0x0201 = 513; eight FF bytes give -1. A digest shorter
// than 8 bytes leaves the upper bytes zero.
std::int64_t chunk_id_from_digest(std::span<const std::uint8_t> digest) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) v |= std::uint64_t(digest[i]) << (8 * i);
  return std::int64_t(v);
}

ChunkHasher::ChunkHasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
ChunkHasher::ChunkHasher(ChunkHasher&&) noexcept = default;
ChunkHasher& ChunkHasher::operator=(ChunkHasher&&) noexcept = default;
ChunkHasher::~ChunkHasher() = default;

ChunkHasher ChunkHasher::create(std::uint8_t kind_byte) {
  auto kind = chunk_hash_kind_from_byte(kind_byte);
  if (kind == ChunkHashKind::Blake3) {
    return ChunkHasher(std::make_unique<State>(State{kind, blake3::Hasher{}}));
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  require(EVP_DigestInit_ex(ctx.get(), md_for(kind), nullptr));
  return ChunkHasher(std::make_unique<State>(State{kind, std::move(ctx)}));
}

// A non-empty piece needs a live state, so it must not follow a finishing call or a move from this
// hasher.
void ChunkHasher::update(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (auto* b3 = std::get_if<blake3::Hasher>(&state_->impl)) {
    b3->update(piece);
  } else {
    require(EVP_DigestUpdate(std::get<MdCtx>(state_->impl).get(), piece.data(), piece.size()));
  }
}

std::vector<std::uint8_t> ChunkHasher::finish_digest() && {
  // Taking the state into a local frees it on every return path and leaves the hasher empty.
  auto state = std::move(state_);
  if (auto* b3 = std::get_if<blake3::Hasher>(&state->impl)) {
    auto d = b3->finalize();
    return {d.begin(), d.end()};
  }
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  require(EVP_DigestFinal_ex(std::get<MdCtx>(state->impl).get(), digest.data(), &len));
  // The buffer was sized for the largest EVP digest; this trims it to the 32 or 64 bytes actually
  // written.
  digest.resize(len);
  if (state->kind == ChunkHashKind::Sha256Pbkdf2) return stretch(digest);
  return digest;
}

std::int64_t ChunkHasher::finish() && { return chunk_id_from_digest(std::move(*this).finish_digest()); }

std::vector<std::uint8_t> compute_chunk_digest(std::span<const std::uint8_t> bytes, std::uint8_t kind_byte) {
  auto kind = chunk_hash_kind_from_byte(kind_byte);
  if (kind == ChunkHashKind::Blake3) {
    auto d = blake3::hash(bytes);
    return {d.begin(), d.end()};
  }
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, md_for(kind), nullptr));
  digest.resize(len);
  if (kind == ChunkHashKind::Sha256Pbkdf2) return stretch(digest);
  return digest;
}

std::vector<std::vector<std::uint8_t>> compute_chunk_digests(std::span<const std::span<const std::uint8_t>> ranges,
                                                             std::uint8_t kind,
                                                             std::span<const std::uint8_t> fetch_meanwhile,
                                                             RangeBytes ranges_at) {
  std::vector<std::vector<std::uint8_t>> digests;
  digests.reserve(ranges.size());
  if (chunk_hash_kind_from_byte(kind) == ChunkHashKind::Blake3) {
    // hash_many fills one fixed-size slot per range, so the output is sized up front and slot i
    // belongs to range i.
    std::vector<std::array<std::uint8_t, blake3::kOutLen>> out(ranges.size());
    blake3::hash_many(ranges, out.data(), fetch_meanwhile,
                      ranges_at == RangeBytes::in_cache ? blake3::Inputs::in_cache : blake3::Inputs::in_memory);
    for (const auto& d : out) digests.emplace_back(d.begin(), d.end());
    return digests;
  }
  for (auto range : ranges) digests.push_back(compute_chunk_digest(range, kind));
  return digests;
}

std::int64_t compute_chunk_id(std::span<const std::uint8_t> bytes, std::uint8_t kind) {
  return chunk_id_from_digest(compute_chunk_digest(bytes, kind));
}

}  // namespace patcher_chunker
