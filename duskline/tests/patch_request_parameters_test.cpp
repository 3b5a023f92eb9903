// The patcher's request record of a foreground patch.

#include "duskline/operations/patch/prepare.hpp"

#include <gtest/gtest.h>

namespace patch_request_parameters_test {

using duskline::operations::patch::patch_request_parameters;
using duskline::registry_client::ProductProfile;
using duskline::registry_client::ResolvedModule;
using duskline::registry_client::ResolveResponse;
using runtime::Uuid;

// The character fills the whole first group, so it has to be a hex digit: id('a') is
// aaaaaaaa-0000-4000-8000-000000000000.
Uuid id(char c) { return Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000").value(); }

// Lists a before c, the reverse of the order the record is expected to have. The manifest ids
// differ in width on purpose, sixteen digits for a and two for c, so both forms go through the
// parsing. As a copy of a, c shares endpoint group 9. With background set, c stands in both module
// lists.
ResolveResponse resolution(ProductProfile profile, bool background) {
  ResolveResponse r;
  r.product_id = id('f');
  r.product_slug = "alpha";
  r.product_profile = profile;
  r.endpoint_groups = {{id('9'), {"http://content"}}};
  ResolvedModule a;
  a.module_id = id('a');
  a.module_slug = "a";
  a.manifest_id = "00000000000000AA";
  a.endpoint_group_id = id('9');
  ResolvedModule c = a;
  c.module_id = id('c');
  c.module_slug = "c";
  c.manifest_id = "CC";
  r.modules = {a, c};
  if (background) r.background_modules = {c};
  return r;
}

// Only c is both active here and part of the resolution. The resolution has no b, which waits for
// cleanup, and a is not installed yet.
duskline::install_metadata::InstallMetadata metadata() {
  duskline::install_metadata::InstallMetadata m;
  m.product_id = id('f');
  m.product_slug = "alpha";
  m.modules = {{id('c'), std::nullopt, duskline::install_metadata::InstalledModuleState::Active},
               {id('b'), std::nullopt, duskline::install_metadata::InstalledModuleState::CleanupPending}};
  m.deletion_exceptions = {"\\Mods\\"};
  return m;
}

TEST(PatchRequestParameters, FieldsOfAForegroundPatch) {
  auto p = patch_request_parameters("/data", "/games/alpha", metadata(), resolution(ProductProfile::Live, false)).value();
  EXPECT_EQ(p.release_location, "imported-manifest");
  EXPECT_EQ(p.content_base_url, "");
  EXPECT_EQ(p.install_root, "/games/alpha");
  EXPECT_EQ(p.database_path, "/data/Metadata/alpha/alpha.db");
  // The active installed module first, then the rest of the resolution.
  ASSERT_EQ(p.manifest_sources.size(), 2u);
  // The id text is read as hexadecimal, so "CC" becomes 0xCC, and "00000000000000AA" below becomes
  // 0xAA.
  EXPECT_EQ(p.manifest_sources[0].manifest_id, 0xCCu);
  EXPECT_EQ(p.manifest_sources[0].cache_path, "/data/Metadata/alpha/Manifests/alpha.c.manifest");
  EXPECT_EQ(p.manifest_sources[1].manifest_id, 0xAAu);
  // Groups are keyed by index instead of UUID. Both modules use the same group, so one entry
  // remains.
  EXPECT_EQ(p.endpoint_groups, (duskline::operations::EndpointGroupMap{{0, {"http://content"}}}));
  EXPECT_TRUE(p.update_patterns.empty());
  ASSERT_EQ(p.deletion_exceptions.size(), 23u);
  EXPECT_EQ(p.deletion_exceptions.front().pattern, "Orvalinde.ok");
  std::vector<std::string> file_patterns;
  for (const auto& e : p.unknown_exclusions) file_patterns.push_back(e.pattern);
  // The vectors are compared in order. The last two entries come from the single exception
  // "\\Mods\\": its outer backslashes are gone, and it yields the directory itself and everything
  // beneath it.
  EXPECT_EQ(file_patterns, (std::vector<std::string>{"*.log", "*.ini", "*.txt", "*.md", "*.pdf", "Mods", "Mods/**"}));
  EXPECT_TRUE(p.seed_sources.empty() && p.seed_output_path.empty() && p.install_tags.empty() && p.update_tags.empty());
  EXPECT_EQ(p.progress_stall_timeout_secs, 0u);
  EXPECT_EQ(p.verifier_switches, (patcher::patch::updater::VerifierSwitches{0, 1, 1, 0}));
  EXPECT_FALSE(p.no_automatic_repair || p.repair_before_update || p.repair_switch || p.finish_after_database_load);
  EXPECT_EQ(p.preloaded_manifest, nullptr);
}

TEST(PatchRequestParameters, UnknownFilesKeptForEditorsAndBackgroundContent) {
  struct Case {
    ProductProfile profile;
    bool background;
    std::uint8_t keep;
  } cases[] = {{ProductProfile::Live, false, 0}, {ProductProfile::Editor, false, 1}, {ProductProfile::Live, true, 1},
               {ProductProfile::Development, false, 0}};
  for (const auto& c : cases) {
    auto p = patch_request_parameters("/data", "/g", metadata(), resolution(c.profile, c.background)).value();
    // The first switch is the one that varies. A Live product gets 0, but 1 as soon as the
    // resolution has background modules.
    EXPECT_EQ(p.verifier_switches[0], c.keep);
  }
}

TEST(PatchRequestParameters, ASlugThatIsNoPlainNameIsRefused) {
  auto m = metadata();
  // The slug becomes part of the database and manifest cache paths, where this value would climb
  // out of /data/Metadata. Only the installed record is changed; the resolution still says alpha.
  m.product_slug = "../../x";
  EXPECT_FALSE(patch_request_parameters("/data", "/g", m, resolution(ProductProfile::Live, false)));
}

}  // namespace patch_request_parameters_test
