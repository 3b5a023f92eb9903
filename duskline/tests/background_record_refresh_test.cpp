// A product's background record brought in line with a fresh resolution,
// the comparison that decides whether it is written again, and the target
// that identifies a combined download pass.

#include "duskline/operations/patch/background.hpp"

#include <gtest/gtest.h>

namespace background_record_refresh_test {

using namespace duskline::operations::patch::background;
using duskline::background_download::BackgroundModuleRecord;
using duskline::background_download::BackgroundRecord;
using duskline::registry_client::ResolvedModule;
using runtime::Uuid;

Uuid id(char c) { return Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000").value(); }

ResolvedModule module(char c, std::optional<std::string> manifest) {
  ResolvedModule m;
  m.module_id = id(c);
  m.module_slug = std::string(1, c);
  m.manifest_id = std::move(manifest);
  return m;
}

TEST(BackgroundRecordRefresh, PinsTheResolutionKeepsWhatWasDownloaded) {
  BackgroundRecord record;
  record.modules = {{id('a'), "a", "A1", "A1"}, {id('b'), "b-old", "B1", std::nullopt}, {id('7'), "z", "Z", "Z"}};
  record.known_paks = {"Data/x.pak"};
  refresh_record_modules(record, {module('b', "B2"), module('a', "A2"), module('e', "N1"), module('d', std::nullopt)});
  // Pinned to the new ids in resolution order; a changed module keeps the id
  // it was downloaded at; a new one has none; one without id and one gone
  // from the resolution have no entry.
  EXPECT_EQ(record.modules, (std::vector<BackgroundModuleRecord>{{id('b'), "b", "B2", std::nullopt},
                                                                 {id('a'), "a", "A2", "A1"},
                                                                 {id('e'), "e", "N1", std::nullopt}}));
  EXPECT_EQ(record.known_paks, std::set<std::string>{"Data/x.pak"});

  record.base_module_slugs = {"gone"};
  refresh_base_module_slugs(record, {module('f', "F"), module('6', std::nullopt), module('f', "F")});
  EXPECT_EQ(record.base_module_slugs, (std::set<std::string>{"f", "6"}));
}

TEST(BackgroundRecordRefresh, DiffersByOrderedModulesSetsAndPass) {
  BackgroundRecord base;
  base.modules = {{id('a'), "a", "1", std::nullopt}, {id('b'), "b", "2", "2"}};
  base.known_paks = {"p1", "p2"};
  base.base_module_slugs = {"s1", "s2"};
  EXPECT_FALSE(differs(base, base));

  BackgroundRecord reordered_sets;
  reordered_sets.modules = base.modules;
  reordered_sets.known_paks.insert("p2");
  reordered_sets.known_paks.insert("p1");
  reordered_sets.base_module_slugs = {"s2", "s1"};
  EXPECT_FALSE(differs(base, reordered_sets));

  auto swapped = base;
  std::swap(swapped.modules[0], swapped.modules[1]);
  auto downloaded = base;
  downloaded.modules[0].manifest_id = "1";
  auto pak = base;
  pak.known_paks.insert("p3");
  auto with_pass = base;
  with_pass.download_pass.emplace();
  auto other_pass = with_pass;
  other_pass.download_pass->downloaded_bytes = 5;
  for (const auto* changed : {&swapped, &downloaded, &pak, &with_pass}) EXPECT_TRUE(differs(base, *changed));
  EXPECT_TRUE(differs(with_pass, other_pass));
}

TEST(CombinedDownloadTarget, ForegroundThenBackgroundLaterWins) {
  duskline::registry_client::ResolveResponse r;
  r.modules = {module('a', "A"), module('b', std::nullopt), module('c', "C-fore")};
  r.background_modules = {module('c', "C-back"), module('d', "D")};
  const auto target = target_map(r);
  EXPECT_EQ(target, (std::map<duskline::patch_state::ProductId, std::string>{
                        {id('a').bytes, "A"}, {id('c').bytes, "C-back"}, {id('d').bytes, "D"}}));
}

}  // namespace background_record_refresh_test
