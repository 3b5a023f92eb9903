#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <zstd.h>

#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::patch;
using testing_support::built_program;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(ReleaseBuilderIntegrationTest, DumpReadsTheManifestAndBundlesRebuildEveryFile) {
  TempDir dir("orv-release-builder");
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
  ASSERT_EQ(run_command({"openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", pub}).exit_code, 0);

  const auto built = run_command({built_program("release_builder"), (dir / "src").string(), "--out",
                                  (dir / "out").string(), "--key", key, "--version", "1.0", "--min", "16384",
                                  "--avg", "65536", "--max", "262144", "--tag", "text=**/*.txt"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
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
  EXPECT_EQ(fmt::format("{:016X}", reader.manifest_id()), id);
  const auto index = reader.chunk_index();
  ManifestPaths paths(reader);
  std::map<std::string, std::string> rebuilt;
  for (const File& f : reader.manifest().files) {
    std::string content;
    for (std::int64_t chunk_id : f.chunk_ids) {
      const ManifestChunkIndexEntry* e = index->find(chunk_id);
      ASSERT_NE(e, nullptr);
      const std::string bundle = read_file(dir.path() / "out" / "bundles" /
                                           fmt::format("{:016X}.bundle", static_cast<std::uint64_t>(e->bundle_id)));
      std::string plain(static_cast<std::size_t>(e->uncompressed_size), '\0');
      const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), bundle.data() + e->offset,
                                            static_cast<std::size_t>(e->compressed_size));
      ASSERT_EQ(n, plain.size());
      content += plain;
    }
    EXPECT_EQ(content.size(), f.size);
    auto path = paths.file_path(f);
    ASSERT_TRUE(path);
    rebuilt[*path] = content;
    EXPECT_EQ(f.tags, f.name.ends_with(".txt") ? 1u : 0u) << f.name;
  }
  EXPECT_EQ(rebuilt, sources);
}

}  // namespace
