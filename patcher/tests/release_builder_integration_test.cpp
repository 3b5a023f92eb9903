/*
 * Runs the release_builder and patcher_tool programs on small source trees in temporary folders
 * and loads the resulting signed manifests with the patcher's own reader. The tests compare what
 * went in with what comes out: file contents rebuilt from the bundles, chunk ids, directory ids
 * and timestamps. The openssl command has to be available, because a key pair is made before the
 * builder runs. A successful build prints the manifest id first, and that id leads to the manifest
 * file on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <vector>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <xxhash.h>
#include <zstd.h>

#include "patcher/tests/support/release_fixture.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

// The file's names and its using-directive stay in a namespace of their own:
// in a unity batch a directive at file scope would reach the files after it.
namespace release_builder_integration_test {
namespace {

namespace fs = std::filesystem;
using namespace ::patcher::patch;
using testing_support::built_program;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

using release_fixture::random_bytes;

// Follows the data the way a patcher would: from a file's chunk ids through the chunk index to a
// bundle, an offset and a compressed size.
TEST(ReleaseBuilderIntegrationTest, DumpReadsTheManifestAndBundlesRebuildEveryFile) {
  TempDir dir("orv-release-builder");
  // The two large files use the same seed and so have equal bytes. With chunks of at most 262144
  // bytes, 700000 bytes need at least three, so the order of joining them is tested too.
  const std::map<std::string, std::string> sources = {
      {"Game/Data/big.bin", random_bytes(700000, 1)},
      {"Game/Data/copy.bin", random_bytes(700000, 1)},  // same chunks: stored once
      {"Game/readme.txt", "hello\n"},
      {"empty.dat", ""},
  };
  for (const auto& [path, content] : sources) write_file(dir / "src" / path, content);
  const std::string key = (dir / "key.pem").string();
  const std::string pub = (dir / "pub.der").string();
  ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key, "2048"}).exit_code, 0);
  // Exports the public half as a bare PKCS#1 key in DER form, which is the form both the dump
  // command and the reader are given here.
  ASSERT_EQ(run_command({"openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", pub}).exit_code, 0);

  const auto built = run_command({built_program("release_builder"), (dir / "src").string(), "--out",
                                  (dir / "out").string(), "--key", key, "--version", "4", "--min", "16384",
                                  "--avg", "65536", "--max", "262144", "--tag", "text=**/*.txt"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  // The output starts with the id as 16 upper-case hex digits. The check below stops the test
  // before a warning or other text is used as a file name.
  const std::string id = built.out.substr(0, 16);
  ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  const fs::path manifest_path = dir.path() / "out" / "manifests" / (id + ".manifest");

  const auto dump = run_command({built_program("patcher_tool"), "manifest", "dump", "--public-key", pub,
                                 manifest_path.string()});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("\"manifest_id\": \"" + id + "\""), std::string::npos);

  const std::string pub_der = read_file(pub);
  const std::string file = read_file(manifest_path);
  PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(file.begin(), file.end()),
                             std::vector<std::uint8_t>(pub_der.begin(), pub_der.end()), 0);
  ASSERT_TRUE(reader.load());
  // The id stored in the manifest must equal the printed one; the format pads with zeros to 16
  // digits so that small ids compare equal too.
  EXPECT_EQ(fmt::format("{:016X}", reader.manifest_id()), id);
  const auto index = reader.chunk_index();
  ManifestPaths paths(reader);
  std::map<std::string, std::string> rebuilt;
  for (const File& f : reader.manifest().files) {
    std::string content;
    for (std::int64_t chunk_id : f.chunk_ids) {
      const ManifestChunkIndexEntry* e = index->find(chunk_id);
      ASSERT_NE(e, nullptr);
      // Bundle ids are signed in the index. Without the cast a negative id would be formatted with
      // a minus sign and name no bundle. Bundle names use lower-case hex, unlike manifest names.
      const std::string bundle = read_file(dir.path() / "out" / "bundles" /
                                           fmt::format("{:016x}.bundle", static_cast<std::uint64_t>(e->bundle_id)));
      std::string plain(static_cast<std::size_t>(e->uncompressed_size), '\0');
      // A chunk is a zstd frame of its own inside the bundle, so it can be unpacked without its
      // neighbours.
      const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), bundle.data() + e->offset,
                                            static_cast<std::size_t>(e->compressed_size));
      // On failure zstd returns an error code, which is a huge size_t. The one comparison
      // therefore catches corrupt data as well as a wrong length.
      ASSERT_EQ(n, plain.size());
      content += plain;
    }
    EXPECT_EQ(content.size(), f.size);
    auto path = paths.file_path(f);
    ASSERT_TRUE(path);
    rebuilt[*path] = content;
    // The builder was given a single tag rule, so its tag is bit 0 and .txt files have the mask 1.
    EXPECT_EQ(f.tags, f.name.ends_with(".txt") ? 1u : 0u) << f.name;
  }
  // Comparing whole maps also catches missing and extra files, and the empty file must be present
  // with empty content.
  EXPECT_EQ(rebuilt, sources);
}

// Builds a signed release of `src` with chunking version `version`; returns
// the loaded manifest reader.
struct BuiltRelease {
  std::string id;
  std::unique_ptr<PatchManifestReader> reader;
};

// The key pair is made on the first call and reused for later builds in the same folder. The
// output folder carries the version, so builds do not mix. Failures are recorded with EXPECT
// because ASSERT cannot be used in a function that returns a value; callers check is_loaded()
// before they use the manifest.
BuiltRelease build_release(const TempDir& dir, const fs::path& src, const std::string& version) {
  const std::string key = (dir / "key.pem").string();
  const std::string pub = (dir / "pub.der").string();
  if (!fs::exists(key)) {
    EXPECT_EQ(run_command({"openssl", "genrsa", "-out", key, "2048"}).exit_code, 0);
    EXPECT_EQ(run_command({"openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", pub}).exit_code,
              0);
  }
  const fs::path out = dir / ("out-" + version);
  // The three sizes must match those in tool_chunk_ids, otherwise the cuts and with them the ids
  // would differ.
  const auto built = run_command({built_program("release_builder"), src.string(), "--out", out.string(), "--key", key,
                                  "--version", version, "--min", "4096", "--avg", "16384", "--max", "65536"});
  EXPECT_EQ(built.exit_code, 0) << built.err;
  BuiltRelease release;
  release.id = built.out.substr(0, 16);
  const std::string file = read_file(out / "manifests" / (release.id + ".manifest"));
  const std::string pub_der = read_file(pub);
  release.reader = std::make_unique<PatchManifestReader>(
      std::make_shared<const std::vector<std::uint8_t>>(file.begin(), file.end()),
      std::vector<std::uint8_t>(pub_der.begin(), pub_der.end()), 0);
  EXPECT_TRUE(release.reader->load());
  return release;
}

// The ids `patcher_tool chunk` prints for a file.
std::vector<std::int64_t> tool_chunk_ids(const fs::path& file, const std::string& version) {
  const auto r = run_command({built_program("patcher_tool"), "chunk", file.string(), "--version", version, "--min",
                              "4096", "--avg", "16384", "--max", "65536"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::int64_t> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The output is searched line by line for this key instead of being parsed as JSON, so it
    // relies on one id per line and on the single space after the colon.
    constexpr std::string_view kKey = "\"id\": ";
    const auto at = line.find(kKey);
    if (at == std::string::npos) continue;
    // stoll stops at the first character that is not a digit, such as a comma. It throws on values
    // beyond the signed 64-bit range, so the tool has to print ids as signed numbers.
    ids.push_back(std::stoll(line.substr(at + kKey.size())));
  }
  return ids;
}

TEST(ReleaseBuilderIntegrationTest, ChunkIdsMatchTheChunkToolForEveryChunkingVersion) {
  TempDir dir("orv-release-builder-versions");
  write_file(dir / "src" / "a" / "data.bin", random_bytes(150000, 7));
  // Three bytes are far below the minimum chunk size of 4096, yet the file must still yield a
  // chunk.
  write_file(dir / "src" / "small.txt", "abc");
  const std::vector<std::int64_t> data_ids_v4 = tool_chunk_ids(dir / "src" / "a" / "data.bin", "4");
  for (const std::string version : {"1", "2", "3", "4"}) {
    SCOPED_TRACE("version " + version);
    const BuiltRelease release = build_release(dir, dir / "src", version);
    ASSERT_TRUE(release.reader->is_loaded());
    const Manifest& m = release.reader->manifest();
    ASSERT_EQ(m.chunking_parameters.size(), 1u);
    // The single parameter set has id 0 and records the version and sizes from the command line,
    // and the files refer to it by that id.
    EXPECT_EQ(m.chunking_parameters[0], (ChunkingParameterSet{0, static_cast<std::uint8_t>(std::stoi(version)), 4096,
                                                              16384, 65536}));
    ManifestPaths paths(*release.reader);
    ASSERT_EQ(m.files.size(), 2u);
    for (const File& f : m.files) {
      EXPECT_EQ(f.chunking_parameter_set_id, 0);
      auto path = paths.file_path(f);
      ASSERT_TRUE(path);
      const std::vector<std::int64_t> expected = tool_chunk_ids(dir / "src" / *path, version);
      // Two empty lists would compare equal, so a tool that printed no ids must not pass as a
      // match.
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(f.chunk_ids, expected) << *path;
      // Each digest kind names the same bytes differently.
      if (version != "4" && *path == "a/data.bin") EXPECT_NE(f.chunk_ids, data_ids_v4);
    }
  }
}

TEST(ReleaseBuilderIntegrationTest, DirectoryIdsArePathIdsAndTimestampsAreUnixNanoseconds) {
  TempDir dir("orv-release-builder-ids");
  write_file(dir / "src" / "Game" / "Data" / "x.bin", "x");
  write_file(dir / "src" / "Game" / "y.bin", "y");
  const struct {
    const char* path;
    std::int64_t seconds;
    long nanoseconds;
  } times[] = {{"Game/Data/x.bin", 1600000000, 123456789}, {"Game/y.bin", 1, 5}};
  for (const auto& t : times) {
    // The two entries are the access and the modification time. They are set after the files are
    // written, since writing changes the modification time, and before the build reads them.
    const timespec ts[2] = {{t.seconds, t.nanoseconds}, {t.seconds, t.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src" / t.path).c_str(), ts, 0), 0);
  }
  const BuiltRelease release = build_release(dir, dir / "src", "4");
  ASSERT_TRUE(release.reader->is_loaded());
  const Manifest& m = release.reader->manifest();
  std::map<std::string, std::int64_t> dir_ids;
  ManifestPaths paths(*release.reader);
  for (const Directory& d : m.directories) {
    auto path = paths.directory_path(d.id);
    // The outer value says whether the lookup worked, the inner one whether there is a path, hence
    // the double dereference below.
    ASSERT_TRUE(path && *path);
    dir_ids[**path] = d.id;
  }
  // The hash with seed 0 covers the whole relative path with forward slashes, so the inner
  // folder's id comes from Game/Data and not from Data. The cast is needed because manifest ids
  // are signed.
  auto path_id = [](const std::string& p) { return static_cast<std::int64_t>(XXH64(p.data(), p.size(), 0)); };
  EXPECT_EQ(dir_ids, (std::map<std::string, std::int64_t>{{"Game", path_id("Game")}, {"Game/Data", path_id("Game/Data")}}));
  std::map<std::string, std::uint64_t> stamps;
  for (const File& f : m.files) stamps[*paths.file_path(f)] = f.timestamp;
  // Seconds times 1000000000 plus nanoseconds: 1 s and 5 ns give 1000000005.
  EXPECT_EQ(stamps, (std::map<std::string, std::uint64_t>{{"Game/Data/x.bin", 1600000000123456789ull},
                                                          {"Game/y.bin", 1000000005ull}}));
}

TEST(ReleaseBuilderIntegrationTest, RefusesAChunkingVersionOutsideOneToFour) {
  TempDir dir("orv-release-builder-bad-version");
  write_file(dir / "src" / "a.bin", "a");
  // The key is valid, so the version is the one argument left to refuse.
  ASSERT_EQ(run_command({"openssl", "genrsa", "-out", (dir / "key.pem").string(), "2048"}).exit_code, 0);
  // The text 1.0 starts with a valid version but is not a whole number, so reading just its first
  // digit would not be enough.
  for (const std::string version : {"0", "5", "1.0"}) {
    const auto r = run_command({built_program("release_builder"), (dir / "src").string(), "--out",
                                (dir / "out").string(), "--key", (dir / "key.pem").string(), "--version", version,
                                "--min", "4096", "--avg", "16384", "--max", "65536"});
    EXPECT_NE(r.exit_code, 0) << version;
    // A refused build must leave no manifest folder. The output folder is shared by the three
    // runs, so leftovers of one would also fail the next.
    EXPECT_FALSE(fs::exists(dir / "out" / "manifests")) << version;
  }
}

}  // namespace

}  // namespace release_builder_integration_test
