#pragma once
// Test sources: bytes in memory, read in pieces of at most `piece` bytes, with
// an optional failure once a read reaches `fail_at`, counting every call.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "patcher-chunker/chunker/chunker.hpp"

namespace patcher_chunker::chunker_test {

class MemorySource final : public PatchChunkerSource {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> fail_at;
  std::size_t reads = 0;
  bool lend = false;  // offer the bytes in place (in_memory) instead of only copies

  std::span<const std::uint8_t> in_memory() const override {
    return lend ? std::span<const std::uint8_t>(bytes_) : std::span<const std::uint8_t>();
  }

  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads;
    if (fail_at && offset + buffer.size() > *fail_at) {
      return std::unexpected(PatchChunkerError::io(runtime::IoError::custom(runtime::IoErrorKind::Other, "disk gone")));
    }
    if (offset + buffer.size() > bytes_.size()) {
      return std::unexpected(PatchChunkerError::io(
          runtime::IoError::custom(runtime::IoErrorKind::UnexpectedEof, "Read exact at hit EOF")));
    }
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = std::uint8_t(rng());
  return out;
}

// Every item of a stream, stopping after the first error.
struct Drained {
  std::vector<ChunkedRange> chunks;
  std::optional<PatchChunkerError> error;
  std::size_t items_after_end = 0;
};

inline Drained drain(ChunkedRangeStream stream) {
  Drained out;
  while (auto item = stream.next()) {
    if (!*item) {
      out.error = item->error();
      break;
    }
    out.chunks.push_back(std::move(**item));
  }
  for (int i = 0; i < 2; ++i) out.items_after_end += stream.next().has_value() ? 1 : 0;
  return out;
}

}  // namespace patcher_chunker::chunker_test
