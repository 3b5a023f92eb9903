#pragma once
// The parts of a pak archive the front end reads: the footer found in the
// pak's last 222 bytes, the index (optionally encrypted) and where every
// entry's record starts and its data ends.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "patcher-chunker/chunker/error.hpp"

namespace patcher_chunker::file_types::unreal_pak {

constexpr std::size_t kFooterAreaLen = 222;
constexpr std::uint64_t kMaxIndexLen = 0x4000000;

struct PakInfo {
  std::uint64_t index_offset = 0;
  std::uint64_t index_size = 0;
  std::uint32_t version = 0;
  std::array<std::uint8_t, 20> index_hash{};
  bool index_encrypted = false;
  // Entry records store the compression method in 32 bits (else 8).
  bool wide_compression_field = true;
};

// Relative to the pak base.
struct EntryPosition {
  std::uint64_t offset = 0;
  std::uint64_t data_start = 0;
  std::uint64_t data_size = 0;
};

// The footer of the last 222 bytes of a pak; on failure the message of the
// error reading the pak info ("Unsupported Pak file version N" or "Error reading Pak").
std::expected<PakInfo, std::string> find_footer(std::span<const std::uint8_t, kFooterAreaLen> tail);

// Decrypts an encrypted index in place (AES-256, every 16-byte block on its
// own) and checks it against the footer's SHA-1. The key is never logged or
// put into a message; only its length is.
std::expected<void, PatchChunkerError> decrypt_index(std::span<std::uint8_t> index,
                                                     const std::optional<std::shared_ptr<const std::string>>& key,
                                                     std::span<const std::uint8_t, 20> expected_hash);
// The check of a plain index against the footer's SHA-1.
std::expected<void, PatchChunkerError> verify_plain_index(std::span<const std::uint8_t> index,
                                                          std::span<const std::uint8_t, 20> expected_hash);

// The entry positions of a decrypted index, each checked to lie inside the
// pak; on failure the innermost message of the index error.
std::expected<std::vector<EntryPosition>, std::string> parse_index(std::span<const std::uint8_t> index,
                                                                   const PakInfo& info, std::uint64_t pak_length);

// A pak key given as 64 hexadecimal digits (either case) as its 32 raw bytes.
// The error message never repeats the input.
std::expected<std::shared_ptr<const std::string>, std::string> parse_key_hex(std::string_view hex);

}  // namespace patcher_chunker::file_types::unreal_pak
