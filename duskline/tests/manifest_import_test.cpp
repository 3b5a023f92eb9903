// The resolution turned into manifest sources and endpoint groups, the
// product's metadata paths and the exclusion lists of a patch record.

#include "duskline/operations/import_manifest.hpp"

#include <gtest/gtest.h>

#include "duskline/errors/classification.hpp"
#include "duskline/operations/patch/exclusions.hpp"
#include "duskline/operations/patch/metadata_layout.hpp"
#include "runtime/log.hpp"

namespace manifest_import_test {

using namespace duskline::operations;
using duskline::errors::ErrorCode;
using duskline::registry_client::EndpointGroup;
using duskline::registry_client::ResolvedModule;
using duskline::registry_client::ResolveResponse;
using runtime::Uuid;

// Repeats one character through the first group, so id('a') is
// aaaaaaaa-0000-4000-8000-000000000000. The character has to be a hex digit for the text to parse.
Uuid id(char c) { return Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000").value(); }
const Uuid kA = id('a'), kB = id('b'), kC = id('c'), kG1 = id('1'), kG2 = id('2');

ResolvedModule module(Uuid module_id, std::string slug, std::optional<std::string> manifest, std::optional<Uuid> group) {
  ResolvedModule m;
  m.module_id = module_id;
  m.module_slug = std::move(slug);
  m.manifest_id = std::move(manifest);
  m.endpoint_group_id = group;
  return m;
}

// Group order matters: kG1 is at position 0 and kG2 at position 1, and the expected group indices
// below are these positions.
ResolveResponse answer(std::vector<ResolvedModule> modules) {
  ResolveResponse r;
  r.product_id = id('f');
  r.product_slug = "alpha";
  r.modules = std::move(modules);
  r.endpoint_groups = {EndpointGroup{kG1, {"http://one/"}}, EndpointGroup{kG2, {"http://two", "http://three"}}};
  return r;
}

std::vector<std::string> slugs(const ImportedManifests& imported) {
  std::vector<std::string> out;
  for (const auto& m : imported.modules) out.push_back(m.module_slug);
  return out;
}

const std::filesystem::path kRoot = "/data";

// Manifest ids are read as hex in either letter case, with or without 0x and with leading zeros:
// "0xff" becomes 255 and "00000000000000B0" becomes 0xB0.
TEST(ImportManifests, OrdersModulesBuildsSourcesAndGroups) {
  auto r = answer({module(kA, "a", "0xff", kG1), module(kB, "b", "00000000000000B0", kG2), module(kC, "c", "C", kG1)});
  // Preferred modules come first in the order given, then the rest in the order of the answer, so
  // {kB, kA} gives b, a and then c.
  struct Case {
    std::vector<Uuid> preferred;
    std::vector<std::string> order;
  } cases[] = {
      {{}, {"a", "b", "c"}},
      {{kB, kA}, {"b", "a", "c"}},
      {{id('d'), kC, kC}, {"c", "a", "b"}},  // unknown ignored, a repeat taken once
  };
  for (const auto& c : cases) {
    auto imported = import_manifests(kRoot, r, c.preferred);
    ASSERT_TRUE(imported) << imported.error().alternate();
    EXPECT_EQ(slugs(*imported), c.order);
    ASSERT_EQ(imported->sources.size(), 3u);
    // Sources and modules are parallel lists, so a reordering has to move both together; entry i
    // of each describes the same manifest.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(imported->sources[i].cache_path, imported->modules[i].cache_path);
      EXPECT_EQ(imported->sources[i].manifest_id, imported->modules[i].manifest_id);
      EXPECT_EQ(imported->sources[i].endpoint_group_id, imported->modules[i].endpoint_group_index);
    }
  }
  auto imported = import_manifests(kRoot, r, {});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->modules[0], (ImportedModule{"a", "/data/Metadata/alpha/Manifests/alpha.a.manifest", kA, 255, 0}));
  EXPECT_EQ(imported->modules[1].manifest_id, 0xB0u);
  EXPECT_EQ(imported->modules[1].endpoint_group_index, 1);
  // The map is keyed by position in the answer rather than by group id, and the URLs are kept as
  // received, with or without a trailing slash.
  EXPECT_EQ(imported->endpoint_groups, (EndpointGroupMap{{0, {"http://one/"}}, {1, {"http://two", "http://three"}}}));
}

TEST(ImportManifests, GroupsAreCheckedFirstAndARepeatedGroupTakesTheLaterIndex) {
  // This module also lacks a manifest id and a group, yet the error names the missing groups,
  // which shows that they are checked before the modules.
  auto no_groups = answer({module(kA, "a", std::nullopt, std::nullopt)});
  no_groups.endpoint_groups.clear();
  auto refused = import_manifests(kRoot, no_groups, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "resolve response missing endpoint groups");
  EXPECT_EQ(duskline::errors::error_code_for(refused.error()), ErrorCode::ManifestInvalid);

  // An answer without modules is valid, and both of its groups are still imported.
  auto empty = import_manifests(kRoot, answer({}), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sources.empty() && empty->modules.empty());
  EXPECT_EQ(empty->endpoint_groups.size(), 2u);

  auto twice = answer({module(kA, "a", "1", kG1)});
  // Both entries stay in the map under 0 and 1, but a module naming the repeated id gets the later
  // one, 1.
  twice.endpoint_groups = {EndpointGroup{kG1, {"http://first"}}, EndpointGroup{kG1, {"http://second"}}};
  auto imported = import_manifests(kRoot, twice, {});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->sources[0].endpoint_group_id, 1);
  EXPECT_EQ(imported->endpoint_groups.at(0), std::vector<std::string>{"http://first"});

  auto many = answer({});
  // Indices must fit in 16 bits. With 65537 groups the last index would be 65536, one too many;
  // 65536 groups end at 65535 and pass. The limit holds even though no module refers to a group.
  many.endpoint_groups.assign(65537, EndpointGroup{kG1, {}});
  auto overflow = import_manifests(kRoot, many, {});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "endpoint group index overflow");
  many.endpoint_groups.resize(65536);
  EXPECT_TRUE(import_manifests(kRoot, many, {}));
}

TEST(ImportManifests, RefusesModulesItCannotImport) {
  const std::string a = kA.to_string();
  // A negative, empty, absent or over-64-bit manifest id gives the same message and logs an event,
  // whereas group problems log none. id('9') is well formed but is not among the groups of the
  // answer.
  struct Case {
    ResolvedModule m;
    std::string message;
    bool event;
  } cases[] = {
      {module(kA, "a", "-1", kG1), "module " + a + " missing manifest id", true},
      {module(kA, "a", "", kG1), "module " + a + " missing manifest id", true},
      {module(kA, "a", "1ffffffffffffffff", kG1), "module " + a + " missing manifest id", true},
      {module(kA, "a", std::nullopt, kG1), "module " + a + " missing manifest id", true},
      {module(kA, "a", "1", std::nullopt), "module " + a + " missing endpoint group id", false},
      {module(kA, "a", "1", id('9')), "module " + a + " endpoint group " + id('9').to_string() + " missing from resolve response", false},
  };
  for (const auto& c : cases) {
    runtime::log::CaptureScope capture;
    // A valid module comes first, so the case shows that one bad module refuses the whole import
    // instead of being skipped.
    auto refused = import_manifests(kRoot, answer({module(kB, "b", "2", kG2), c.m}), {});
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(duskline::errors::error_code_for(refused.error()), ErrorCode::ManifestInvalid);
    const auto events = capture.sink().find("resolve module missing or invalid manifest id");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.message;
    if (c.event) {
      EXPECT_EQ(events[0].field_value("module_slug"), "a");
      EXPECT_EQ(events[0].field_value("manifest_id"), c.m.manifest_id.value_or(""));
    }
  }
  // A slug that would leave the metadata folder is refused.
  auto climbing = answer({module(kA, "../x", "1", kG1)});
  auto refused = import_manifests(kRoot, climbing, {});
  ASSERT_FALSE(refused);
  // The slug fails as a path component, so the code differs from the ManifestInvalid of the cases
  // above.
  EXPECT_EQ(duskline::errors::error_code_for(refused.error()), ErrorCode::InvalidRequest);
}

TEST(MetadataLayout, DatabasesBelowTheProductFolderSlugsChecked) {
  EXPECT_EQ(patch::patch_database_path(kRoot, "alpha").value(), "/data/Metadata/alpha/alpha.db");
  EXPECT_EQ(patch::background_database_path(kRoot, "alpha").value(), "/data/Metadata/alpha/alpha.background.db");
  // Backslash and colon are refused too, although Linux allows both in a file name. An empty slug
  // would leave no product folder of its own below Metadata.
  for (std::string bad : {"..", "a/b", "a\\b", "", "c:"}) {
    EXPECT_FALSE(patch::patch_database_path(kRoot, bad)) << bad;
    EXPECT_FALSE(patch::background_database_path(kRoot, bad)) << bad;
  }
}

std::vector<std::string> texts(const std::vector<patch::ExclusionPattern>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    EXPECT_EQ(p.value32, 0u);
    EXPECT_EQ(p.value16, 0u);
    out.push_back(p.pattern);
  }
  return out;
}

TEST(Exclusions, DefaultsOnceInTheirOrder) {
  std::vector<patch::ExclusionPattern> deletion;
  patch::ensure_default_deletion_exceptions(deletion);
  patch::ensure_default_deletion_exceptions(deletion);
  const std::vector<std::string> expected = {
      "Orvalinde.ok", "Screenshots", "Screenshots/**", "Logs", "Logs/**", "Errors", "Errors/**", "Cache", "Cache/**",
      "Orvalinde/Saved", "Orvalinde/Saved/**", "DED_Uvodud/Saved", "DED_Uvodud/Saved/**", "Fonts", "Fonts/**",
      "Data/Fonts", "Data/Fonts/**", "Launcher", "Launcher/**", "Orvalinde Launcher", "Orvalinde Launcher/**",
      "Sound", "Sound/**"};
  EXPECT_EQ(texts(deletion), expected);

  // An entry already present keeps its place and is not repeated: one held plus 22 added makes the
  // 23 defaults.
  std::vector<patch::ExclusionPattern> holding{{"Logs/**", 0, 0}};
  patch::ensure_default_deletion_exceptions(holding);
  EXPECT_EQ(holding.size(), 23u);
  EXPECT_EQ(holding[0].pattern, "Logs/**");
  EXPECT_EQ(std::count_if(holding.begin(), holding.end(), [](const auto& p) { return p.pattern == "Logs/**"; }), 1);

  std::vector<patch::ExclusionPattern> files;
  patch::ensure_default_file_exceptions(files);
  patch::ensure_default_file_exceptions(files);
  EXPECT_EQ(texts(files), (std::vector<std::string>{"*.log", "*.ini", "*.txt", "*.md", "*.pdf"}));
}

TEST(Exclusions, InstallExceptionsNormalised) {
  struct Case {
    std::vector<std::string> exceptions;
    std::vector<std::string> patterns;
  } cases[] = {
      {{"\\Mods\\"}, {"Mods", "Mods/**"}},
      {{"Saves/*.sav"}, {"Saves/*.sav"}},
      {{"/", "", "///"}, {}},
      {{"a?b", "x[0]", "//Deep/Dir//"}, {"a?b", "x[0]", "Deep/Dir", "Deep/Dir/**"}},
      {{"Mods", "Mods/", "\\Mods"}, {"Mods", "Mods/**"}},
  };
  for (const auto& c : cases) {
    std::vector<patch::ExclusionPattern> patterns;
    patch::merge_deletion_exceptions(c.exceptions, patterns);
    EXPECT_EQ(texts(patterns), c.patterns);
  }
}

}  // namespace manifest_import_test
