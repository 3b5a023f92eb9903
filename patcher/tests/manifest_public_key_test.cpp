/*
 * Checks where the manifest public key comes from: the copy compiled into the program, or a file
 * named in the settings. The compiled copy is compared byte for byte with the key file in the
 * source tree. Paths in a temporary folder then stand for a good, a broken and a missing key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "patcher/patch/manifest/public_key.hpp"
#include "patcher/patch/manifest/signature.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using patcher::patch::ManifestKeySettings;

std::vector<std::uint8_t> source_key_file() {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/patcher/patch/manifest/default_manifest_public_key.der",
                   std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the comparison with the compiled key
  // then shows.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program carries the key itself: no file of the source tree is read.
TEST(ManifestPublicKeyTest, TheDefaultKeyIsCompiledInAndUsable) {
  const auto key = patcher::patch::default_manifest_public_key();
  const std::vector<std::uint8_t> bytes(key.begin(), key.end());
  EXPECT_EQ(bytes, source_key_file());
  EXPECT_TRUE(patcher::patch::manifest_reader::is_usable_public_key(key));
  auto loaded = patcher::patch::load_manifest_public_key(ManifestKeySettings{});
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, bytes);
}

TEST(ManifestPublicKeyTest, ANamedFileWinsAndItsFailuresNameTheFile) {
  testing_support::TempDir dir;
  const auto good = dir.path() / "key.der";
  {
    const auto bytes = source_key_file();
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the key is loaded.
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto loaded = patcher::patch::load_manifest_public_key(ManifestKeySettings{good});
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, source_key_file());

  const auto bad = dir.path() / "bad.der";
  std::ofstream(bad) << "not a key";
  auto refused = patcher::patch::load_manifest_public_key(ManifestKeySettings{bad});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("bad.der"), std::string::npos) << refused.error().to_string();
  // A named file that is missing is an error; the default key does not step in.
  EXPECT_FALSE(patcher::patch::load_manifest_public_key(ManifestKeySettings{dir.path() / "missing.der"}));
}

}  // namespace
