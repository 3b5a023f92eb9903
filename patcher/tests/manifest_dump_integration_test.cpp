// patcher_tool manifest dump against files made by an encoder that shares no
// code with ours (MessagePack by hand, the zstd, xxhsum and openssl commands).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using testing_support::built_program;
using testing_support::run_command;

// Splits at newlines and keeps empty lines in the middle, but a final newline adds no empty entry:
// for "a\nb\n" start goes 0, 2, 4 and the loop ends at size 4 with {"a", "b"}. Empty text gives no
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(ManifestDump, IndependentEncoderCases) {
  testing_support::TempDir dir("orv-manifest-dump");
  const std::string script = std::string(ORV_SOURCE_DIR) + "/testing/manifest_writer/independent_encoder.py";
  auto made = run_command({"/usr/bin/python3", script, dir.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const json cases = json::parse(testing_support::read_file(dir / "cases.json"));
  // Guards against a short or empty case list, with which the loop below would pass while testing
  // little or nothing.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::vector<std::string> argv = {built_program("patcher_tool"), "manifest", "dump", c["file"].get<std::string>()};
    for (const auto& a : c["args"]) argv.push_back(a.get<std::string>());
    auto r = run_command(argv);
    // A case with a "json" key must succeed and print that document; one without it must fail with
    // the text under "error".
    if (c.contains("json")) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.err.empty()) << r.err;
      // Compares parsed values, so whitespace and the order of object keys in the output do not
      // matter.
      EXPECT_EQ(json::parse(r.out), c["json"]);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.out.empty());
      const auto err = lines(r.err);
      // Exactly two lines: the context naming the file, then the cause. An extra layer of context
      // would fail here.
      ASSERT_EQ(err.size(), 2u) << r.err;
      EXPECT_EQ(err[0], "loading manifest " + c["file"].get<std::string>());
      EXPECT_EQ(err[1], c["error"].get<std::string>());
    }
  }
}

TEST(ManifestDump, SampleProgramAndKeyErrors) {
  testing_support::TempDir dir("orv-manifest-sample");
  // This program writes both sample.manifest and the public.der that verifies it, so the first
  // dump succeeds with the matching key.
  auto made = run_command({built_program("sample_manifest"), dir.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string file = (dir / "sample.manifest").string();
  auto r = run_command({built_program("patcher_tool"), "manifest", "dump", file, "--public-key",
                        (dir / "public.der").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_TRUE(doc["header"]["signed"].get<bool>());
  EXPECT_EQ(doc["manifest"]["files"][0]["path"], "Game/Bin/game.bin");
  EXPECT_EQ(doc["manifest"]["keys"][0]["data"], "00112233aabbccff");

  // Another key (the repository's default) refuses the sample's signature.
  r = run_command({built_program("patcher_tool"), "manifest", "dump", file, "--public-key",
                   std::string(ORV_SOURCE_DIR) + "/patcher/patch/manifest/default_manifest_public_key.der"});
  EXPECT_EQ(r.exit_code, 1);
  // Looks at the last line alone, which holds the root cause.
  EXPECT_EQ(lines(r.err).back(), "Invalid data: Invalid 256-byte digital signature");

  r = run_command({built_program("patcher_tool"), "manifest", "dump", file, "--public-key", (dir / "nope.der").string()});
  EXPECT_EQ(r.exit_code, 1);
  // The key file is missing here, so the message speaks of reading the key and not of loading the
  // manifest, with the system's reason last.
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{"reading manifest public key " + (dir / "nope.der").string(),
                                                     "IO error", "No such file or directory (os error 2)"}));
}

}  // namespace
