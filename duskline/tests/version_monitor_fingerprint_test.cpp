// The registry fingerprint's order and the text of its difference.
#include "duskline/version_monitor/fingerprint.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace version_monitor_fingerprint_test {

namespace fp = duskline::version_monitor::fingerprint;
using duskline::registry_client::ProductManifestModule;
using duskline::registry_client::ProductManifestState;
using runtime::Uuid;

// Puts n in the leading eight hex digits, so ids sort as their numbers do: id(10) starts with
// 0000000a and follows id(9).
Uuid id(int n) { return Uuid::parse(fmt::format("{:08x}-0000-4000-8000-000000000000", n)).value(); }

ProductManifestState state_of(std::vector<ProductManifestModule> modules) { return {id(0xff), std::move(modules)}; }

TEST(VersionMonitorFingerprint, SortedByModuleIdAndComparedWhole) {
  // Given in descending id order, so the checks on the first entry and on equality hold only if
  // the fingerprint sorts.
  const auto a = fp::of(state_of({{id(2), "b", "B1"}, {id(1), "a", std::nullopt}}));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].first, id(1));
  EXPECT_EQ(a, fp::of(state_of({{id(1), "a", std::nullopt}, {id(2), "b", "B1"}})));
  // One module's manifest id going from absent to A1 is enough to make the fingerprints unequal.
  EXPECT_NE(a, fp::of(state_of({{id(1), "a", "A1"}, {id(2), "b", "B1"}})));
}

TEST(VersionMonitorFingerprint, DifferenceText) {
  // Nothing differs.
  const auto same = state_of({{id(1), "a", "A1"}});
  EXPECT_EQ(fp::difference(fp::of(same), fp::of(same), same).text, "<no detailed diff>");

  // One of each kind, a slug the state lacks and a missing id.
  const auto before = state_of({{id(1), "a", "A1"}, {id(3), "c", "C1"}});
  // Against the state before, module 1 loses its manifest id (changed), 2 appears (added) and 3 is
  // gone (removed).
  const auto after = state_of({{id(1), "", std::nullopt}, {id(2), "b", "B1"}});
  // Slugs come from the state passed last; module 3 is not in it, so its removal is printed by id
  // alone.
  const auto d = fp::difference(fp::of(before), fp::of(after), after);
  EXPECT_EQ(d.changed, 1u);
  EXPECT_EQ(d.added, 1u);
  EXPECT_EQ(d.removed, 1u);
  EXPECT_EQ(d.text, "changed <unknown-module> (" + id(1).to_string() + "): A1 -> <none>; added b (" + id(2).to_string() +
                        "): B1; removed " + id(3).to_string() + ": C1");

  // Ten changed modules: eight shown, the rest counted.
  std::vector<ProductManifestModule> old_modules, new_modules;
  for (int i = 0; i < 10; ++i) {
    old_modules.push_back({id(i + 1), fmt::format("m{}", i), "1"});
    new_modules.push_back({id(i + 1), fmt::format("m{}", i), "2"});
  }
  const auto ten = fp::difference(fp::of(state_of(old_modules)), fp::of(state_of(new_modules)), state_of(new_modules));
  EXPECT_EQ(ten.changed, 10u);
  // Seven semicolons separate the eight modules shown and the eighth precedes the count of the
  // rest, 10 - 8 = 2.
  EXPECT_EQ(std::count(ten.text.begin(), ten.text.end(), ';'), 8);
  EXPECT_TRUE(ten.text.starts_with("changed m0 ("));
  EXPECT_TRUE(ten.text.ends_with("; ... +2 more")) << ten.text;
}

}  // namespace version_monitor_fingerprint_test
