// The install-complete rule of the product list, as a table.
#include <gtest/gtest.h>

#include "duskline/operations/products/list.hpp"

namespace product_list_rules_test {

using duskline::install_metadata::InstalledModule;
using duskline::install_metadata::InstalledModuleState;
using duskline::registry_client::ProductManifestModule;
using runtime::Uuid;

// Two different modules, so that a row can install one the registry's state does not list.
const Uuid kA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");

InstalledModule active(Uuid id, std::optional<std::string> manifest) { return {id, std::move(manifest), InstalledModuleState::Active}; }
// Like active, but in the clean-up state, which the rule skips: such a module can neither complete
// an install nor spoil one.
InstalledModule pending(Uuid id, std::optional<std::string> manifest) {
  return {id, std::move(manifest), InstalledModuleState::CleanupPending};
}
ProductManifestModule listed(Uuid id, std::optional<std::string> manifest) { return {id, "m", std::move(manifest), false}; }

TEST(InstallComplete, Table) {
  using States = std::optional<std::vector<ProductManifestModule>>;
  struct Case {
    const char* name;
    std::vector<InstalledModule> modules;
    // No value and an empty list are separate inputs: the first means no state was obtained, the
    // second a state that lists nothing.
    States state;
    bool complete;
  };
  // Taken together, the rows require at least one active module, and for each active one either a
  // non-blank installed manifest id or a last registry entry whose manifest is absent or blank. In
  // "later registry entry counts" kA is listed first without a manifest and then with "M", so the
  // missing installed id makes the install incomplete. A differing id such as "X" still counts as
  // complete.
  const Case cases[] = {
      {"no module", {}, States{{listed(kA, "M")}}, false},
      {"only clean-up modules", {pending(kA, "M")}, std::nullopt, false},
      {"manifest id, no state", {active(kA, "M")}, std::nullopt, true},
      {"no manifest id, no state", {active(kA, std::nullopt)}, std::nullopt, false},
      {"registry lists no manifest", {active(kA, std::nullopt)}, States{{listed(kA, std::nullopt)}}, true},
      {"registry lists a blank manifest", {active(kA, std::nullopt)}, States{{listed(kA, " \t")}}, true},
      {"blank installed id", {active(kA, "  ")}, States{{listed(kA, "M")}}, false},
      {"registry has one, install none", {active(kA, std::nullopt)}, States{{listed(kA, "M")}}, false},
      {"later registry entry counts", {active(kA, std::nullopt)}, States{{listed(kA, std::nullopt), listed(kA, "M")}}, false},
      {"module the state lacks", {active(kA, "M"), active(kB, std::nullopt)}, States{{listed(kA, "M")}}, false},
      {"empty state", {active(kA, "X")}, States{std::vector<ProductManifestModule>{}}, true},
      {"clean-up module skipped", {active(kA, "M"), pending(kB, std::nullopt)}, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(duskline::operations::products::install_complete(c.modules, c.state), c.complete) << c.name;
}

}  // namespace product_list_rules_test
