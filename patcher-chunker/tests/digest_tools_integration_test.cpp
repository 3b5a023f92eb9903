// Our digests against the system's own command-line tools on random files.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher_chunker {
namespace {

// Two lower-case digits per byte, leading zero kept, which is the form the system tools print.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(DigestTools, Blake3AndSha256AgreeWithSystemTools) {
  testing_support::TempDir dir("digest");
  // Sizes lie on and beside 1024 bytes, the BLAKE3 chunk length, and 65536 bytes, plus empty and
  // multi-megabyte files.
  const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 65535, 65536, 65537, (1u << 20) + 7, 5u << 20};
  struct Tool {
    const char* program;
    std::uint8_t kind;
  };
  for (const Tool tool : {Tool{"b3sum", 4}, Tool{"sha256sum", 2}, Tool{"sha512sum", 1}}) {
    for (std::size_t size : sizes) {
      // The kind is part of the seed, so each tool gets other data for the same size: size 1 has
      // seed 35 for b3sum and 33 for sha256sum.
      auto bytes = chunker_test::random_bytes(size, size * 31 + tool.kind);
      auto path = dir / ("f" + std::to_string(size));
      testing_support::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
      auto result = testing_support::run_command({tool.program, path.string()});
      ASSERT_EQ(result.exit_code, 0) << tool.program << ": " << result.err;
      // The tools print the digest, a space and then the file name, so the text up to the first
      // space is the digest.
      EXPECT_EQ(result.out.substr(0, result.out.find(' ')), hex(compute_chunk_digest(bytes, tool.kind)))
          << tool.program << " size " << size;
    }
  }
}

}  // namespace
}  // namespace patcher_chunker
