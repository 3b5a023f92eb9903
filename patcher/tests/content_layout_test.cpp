#include "patcher/patch/manifest/content_layout.hpp"

#include <gtest/gtest.h>

namespace {

// Manifest ids are upper-case and bundle ids lower-case hexadecimal: the
// names the release tooling writes and the content servers answer to.
TEST(ContentLayoutTest, ManifestAndBundleNamesBelowABaseUrl) {
  EXPECT_EQ(patcher::patch::manifest_path(0xAB), "manifests/00000000000000AB.manifest");
  EXPECT_EQ(patcher::patch::bundle_path(0xAB), "bundles/00000000000000ab.bundle");
  EXPECT_EQ(patcher::patch::bundle_path(~std::uint64_t{0}), "bundles/ffffffffffffffff.bundle");
  EXPECT_EQ(patcher::patch::content_url("https://cdn.example/r", patcher::patch::manifest_path(0x1234abcd)),
            "https://cdn.example/r/manifests/000000001234ABCD.manifest");
}

}  // namespace
