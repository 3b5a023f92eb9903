// patcher_tool chunk: JSON lines that tile the file, and error chains.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher_chunker {
namespace {

using testing_support::built_program;
using testing_support::run_command;

// Member order matters: path is built from dir, so dir has to be declared, and thus initialised,
// first. The bytes stay in memory so that ids printed by the tool can be recomputed from them.
struct Fixture {
  testing_support::TempDir dir{"chunk-tool"};
  std::vector<std::uint8_t> bytes;
  std::string path = (dir / "data.bin").string();
  explicit Fixture(std::size_t len = 3u << 20) : bytes(chunker_test::random_bytes(len, 11)) {
    testing_support::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// Callers append their extra options behind these. The maximum of 65536 bounds how few chunks a
// file can give.
std::vector<std::string> base_args(const std::string& path, int version) {
  return {built_program("patcher_tool"), "chunk", path, "--version", std::to_string(version), "--min", "4096", "--avg",
          "16384", "--max", "65536"};
}

TEST(ChunkTool, PrintsChunksInFileOrderWithSignedIds) {
  // The tool reads and cuts files of 16 MiB and more on a thread of its own.
  for (std::size_t file_len : {std::size_t(3) << 20, std::size_t(17) << 20}) {
    SCOPED_TRACE(file_len);
    Fixture f(file_len);
    for (int version : {1, 4}) {
      std::vector<std::string> outputs;
      // Three runs of the same cut: SIMD level pinned to 1, no option at all, and two digest
      // threads.
      for (const char* level : {"1", "default", "threads"}) {
        auto args = base_args(f.path, version);
        if (std::string(level) == "threads") {
          args.insert(args.end(), {"--digest-threads", "2"});
        } else if (std::string(level) != "default") {
          args.insert(args.end(), {"--simd-level", level});
        }
        auto r = run_command(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        outputs.push_back(r.out);
        std::istringstream lines(r.out);
        std::string line;
        std::uint64_t at = 0;
        // A 3 MiB file gives at least 48 chunks of at most 65536 bytes, so ids without a single
        // set top bit are practically impossible.
        bool negative_seen = false;
        while (std::getline(lines, line)) {
          auto j = nlohmann::json::parse(line);
          ASSERT_EQ(j.size(), 3u);
          // Each chunk has to start where the one before ended, which rules out gaps, overlaps and
          // reordering. The sum after the loop then shows that the last chunk reaches the file's
          // end.
          ASSERT_EQ(j["offset"].get<std::uint64_t>(), at);
          const std::uint64_t len = j["length"];
          const std::int64_t id = j["id"];
          negative_seen |= id < 0;
          ASSERT_EQ(id, compute_chunk_id(std::span(f.bytes).subspan(at, len), std::uint8_t(version)));
          at += len;
        }
        EXPECT_EQ(at, f.bytes.size());
        EXPECT_TRUE(negative_seen);  // ids print as signed values
      }
      // The raw text is compared, so neither the SIMD level nor the thread count may change cuts,
      // ids, order or formatting.
      EXPECT_EQ(outputs[0], outputs[1]);
      EXPECT_EQ(outputs[1], outputs[2]);
    }
  }
}

TEST(ChunkTool, FailuresPrintTheChainAndExitOne) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // Takes the path apart from the options because the missing-file case needs another path than
  // the fixture's.
  auto with = [&](std::vector<std::string> extra, const std::string& path) {
    auto args = base_args(path, 4);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Each expected text has the outer context on its first line and the cause on the next. The
  // highest SIMD level is asked at run time, as it differs between machines.
  const Case cases[] = {
      {"missing file", with({}, f.path + ".missing"),
       "Failed to chunk " + f.path + ".missing\nNo such file or directory (os error 2)\n"},
      {"wwise", with({"--file-type", "8"}, f.path),
       "Failed to chunk " + f.path + "\nInvalid state: PatchChunkerWwise::ChunkFile unimplemented\n"},
      {"level beyond processor", with({"--simd-level", "5"}, f.path),
       "Failed to chunk " + f.path + "\nInvalid state: SIMD level 5 not supported by this processor (highest " +
           std::to_string(highest_simd_level()) + ")\n"},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Standard output stays empty, so a reader of the JSON lines gets no partial result from a
    // failed run.
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
}  // namespace patcher_chunker
