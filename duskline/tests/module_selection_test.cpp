// The module bookkeeping tables: installed ids, merging, rebuilding the list,
// the coarse status, the reconciliation with the registry's offer, the
// selection a resolution asks for, the checks of requested module ids and the
// busy guard of the routes that change an install.

#include "duskline/operations/module_selection.hpp"

#include <gtest/gtest.h>

#include "duskline/api/handlers/operation_guard.hpp"
#include "duskline/operations/modules/requested_modules.hpp"
#include "duskline/operations/resolve.hpp"
#include "runtime/log.hpp"

namespace module_selection_test {

using namespace duskline::operations;
using duskline::install_metadata::InstalledModule;
using duskline::install_metadata::InstallMetadata;
using State = duskline::install_metadata::InstalledModuleState;
using duskline::patch_state::ProductStatus;
using duskline::registry_client::ModuleOption;
using duskline::registry_client::ModulePlatform;
using duskline::registry_client::ProductManifestState;
using duskline::registry_client::ResolvedModule;

// Every byte of the id is the character, so bytes[0] gives the letter back. The RequestedModules
// table relies on this to print kept ids as "A, B".
Uuid id(char c) {
  Uuid u;
  u.bytes.fill(static_cast<std::uint8_t>(c));
  return u;
}
const Uuid A = id('A'), B = id('B'), C = id('C'), D = id('D');

// Leaving out the manifest yields an entry without a manifest id. CoarseStatus tells such an entry
// apart from one that has an id.
InstalledModule active(Uuid m, std::optional<std::string> manifest = std::nullopt) { return {m, std::move(manifest), State::Active}; }
InstalledModule pending(Uuid m, std::optional<std::string> manifest = std::nullopt) {
  return {m, std::move(manifest), State::CleanupPending};
}
InstallMetadata metadata(std::vector<InstalledModule> modules) {
  InstallMetadata m;
  m.product_id = id('P');
  m.product_slug = "game";
  m.modules = std::move(modules);
  return m;
}
// The defaults describe an optional foreground module with no role and an empty platform list. An
// empty list restricts nothing: background option C in TheSelectionAResolutionAsksFor has one and
// is still chosen.
ModuleOption option(Uuid m, bool required = false, bool background = false, std::optional<std::string> role = std::nullopt,
                    std::vector<ModulePlatform> platforms = {}) {
  ModuleOption o;
  o.module_id = m;
  o.required = required;
  o.background = background;
  o.required_role = std::move(role);
  o.platforms = std::move(platforms);
  return o;
}
std::vector<ResolvedModule> offer(std::vector<Uuid> ids) {
  std::vector<ResolvedModule> out;
  for (const auto& m : ids) {
    ResolvedModule r;
    r.module_id = m;
    out.push_back(r);
  }
  return out;
}
// Keeps the order and the repeats of its input, because one CoarseStatus row lists A twice and
// depends on which listing comes last.
ProductManifestState manifest_state(std::vector<std::pair<Uuid, std::optional<std::string>>> modules) {
  ProductManifestState s;
  for (auto& [m, manifest] : modules) {
    duskline::registry_client::ProductManifestModule pm;
    pm.module_id = m;
    pm.active_manifest_id = manifest;
    s.modules.push_back(pm);
  }
  return s;
}

TEST(ModuleSelection, InstalledIdsAndMerge) {
  // Pending B is filtered out by its state, while the second A survives: this step selects by
  // state and does not remove repeats.
  EXPECT_EQ(installed_module_ids({active(A), pending(B), active(C), active(A)}), (std::vector<Uuid>{A, C, A}));
  // Merging does remove repeats, inside the first list as well as across the two. Each id keeps
  // the place of its first appearance, so A, B, A with B, C gives A, B, C.
  EXPECT_EQ(merge_module_ids({A, B, A}, {B, C}), (std::vector<Uuid>{A, B, C}));
  EXPECT_EQ(merge_module_ids({}, {}), (std::vector<Uuid>{}));
}

TEST(ModuleSelection, ReconcileInstalledModules) {
  struct Row {
    std::vector<InstalledModule> before;
    std::vector<Uuid> selection;
    std::vector<InstalledModule> after;
  };
  // In the first row the selection C, D leads the result in its own order. C was pending and turns
  // active with its old id m3, D is new and has none. A and B are not selected, so they follow as
  // pending, in their former order and with m1 and m2 kept.
  const std::vector<Row> rows = {
      {{active(A, "m1"), active(B, "m2"), pending(C, "m3")}, {C, D},
       {active(C, "m3"), active(D), pending(A, "m1"), pending(B, "m2")}},
      // A repeated id yields one entry with the data of its last occurrence.
      {{active(A, "old"), pending(A, "new")}, {}, {pending(A, "new")}},
      {{active(A, "m1")}, {A}, {active(A, "m1")}},
  };
  for (const auto& row : rows) {
    auto m = metadata(row.before);
    reconcile_installed_modules(m, row.selection);
    // The loop below indexes both lists up to the expected size, so a different length has to stop
    // the test here.
    ASSERT_EQ(m.modules.size(), row.after.size());
    for (std::size_t i = 0; i < row.after.size(); ++i) {
      EXPECT_EQ(m.modules[i].module_id, row.after[i].module_id) << i;
      EXPECT_EQ(m.modules[i].manifest_id, row.after[i].manifest_id) << i;
      EXPECT_EQ(m.modules[i].state, row.after[i].state) << i;
    }
  }
}

TEST(ModuleSelection, CoarseStatus) {
  struct Row {
    std::vector<InstalledModule> installed;
    std::optional<ProductManifestState> state;
    ProductStatus want;
  };
  // Each active module's id is compared with the one the registry lists, and an unlisted module
  // counts like one listed without an id. So A without an id matches a state naming only D, while
  // A at m1 does not. D itself is not installed and changes nothing, and pending entries are
  // skipped. With no registry state at all, even an empty install is out of date.
  const std::vector<Row> rows = {
      {{active(A, "m1")}, manifest_state({{A, "m1"}, {D, "m9"}}), ProductStatus::UpToDate},
      {{active(A, "m1")}, manifest_state({{A, std::nullopt}}), ProductStatus::OutOfDate},
      {{active(A)}, manifest_state({{D, "m9"}}), ProductStatus::UpToDate},
      {{active(A, "m1")}, manifest_state({{D, "m9"}}), ProductStatus::OutOfDate},
      {{pending(A, "m1")}, manifest_state({{A, "m2"}}), ProductStatus::UpToDate},
      {{active(A)}, manifest_state({{A, std::nullopt}}), ProductStatus::UpToDate},
      {{active(A, "m1")}, manifest_state({{A, "m0"}, {A, "m1"}}), ProductStatus::UpToDate},  // the later listing counts
      {{}, manifest_state({}), ProductStatus::UpToDate},
      {{}, std::nullopt, ProductStatus::OutOfDate},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(coarse_status(rows[i].installed, rows[i].state), rows[i].want) << i;
}

TEST(ModuleSelection, ReconcileWithTheRegistrysOffer) {
  struct Row {
    std::vector<InstalledModule> before;
    std::vector<Uuid> offered;
    std::vector<ModuleOption> options;
    std::vector<InstalledModule> after;
    bool logged;
  };
  // A required module is added or reactivated only if it is also offered: in the last row B is
  // added, but C, required and not offered, is not. An active module missing from the offer turns
  // pending and keeps its id, as B does with m2. A pending module that is offered but not required
  // stays pending. The third row shows that the order of the options does not reorder the
  // installed list.
  const std::vector<Row> rows = {
      {{active(A), active(B)}, {A, B, C}, {option(C, true)}, {active(A), active(B), active(C)}, true},
      {{active(A), active(B, "m2")}, {A}, {}, {active(A), pending(B, "m2")}, true},
      {{active(A), active(B)}, {A, B}, {option(B, true), option(A, true)}, {active(A), active(B)}, false},
      {{pending(A, "m1")}, {A, B}, {}, {pending(A, "m1")}, false},
      {{pending(A, "m1")}, {A}, {option(A, true)}, {active(A, "m1")}, true},
      {{}, {A, B}, {option(B, true), option(C, true)}, {active(B)}, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A new capture for each row keeps the event count below limited to that row's call.
    runtime::log::CaptureScope capture;
    auto m = metadata(rows[i].before);
    ASSERT_TRUE(reconcile_module_selection(m, offer(rows[i].offered), rows[i].options).has_value()) << i;
    ASSERT_EQ(m.modules.size(), rows[i].after.size()) << i;
    for (std::size_t k = 0; k < rows[i].after.size(); ++k) {
      EXPECT_EQ(m.modules[k].module_id, rows[i].after[k].module_id) << i;
      EXPECT_EQ(m.modules[k].manifest_id, rows[i].after[k].manifest_id) << i;
      EXPECT_EQ(m.modules[k].state, rows[i].after[k].state) << i;
    }
    const auto events = capture.sink().find("reconciled installed modules with registry selection");
    EXPECT_EQ(events.size(), rows[i].logged ? 1u : 0u) << i;
    // The size check above is an EXPECT and lets the test go on, so the first event may only be
    // read when there is one.
    if (!events.empty()) EXPECT_EQ(events[0].target, "duskline::operations::resolve");
  }
  // Nothing offered: refused, metadata unchanged.
  auto m = metadata({active(A, "m1")});
  // A is required here, yet that does not help: with an empty offer the refusal comes before the
  // options could change anything. The message names the product by the slug that metadata() sets.
  auto refused = reconcile_module_selection(m, {}, {option(A, true)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, duskline::errors::ErrorCode::NoModulesSelected);
  EXPECT_EQ(refused.error().message, "no available modules for product game");
  EXPECT_EQ(m.modules.size(), 1u);
  EXPECT_EQ(m.modules[0].state, State::Active);
}

TEST(ModuleSelection, TheSelectionAResolutionAsksFor) {
  duskline::registry_client::ProductDetail detail;
  const ModulePlatform here{"windows", "x86_64"}, other_arch{"windows", "arm64"}, other_case{"Windows", "x86_64"};
  const Uuid E = id('E'), F = id('F');
  // B needs a role and lands in neither list, although it is installed. C has no platform limit
  // and is taken. D runs only on arm64. E names "Windows" with a capital, and the comparison is
  // case sensitive. F lists two platforms, and one match is enough.
  detail.modules = {option(A), option(B, false, true, "tester"), option(C, false, true), option(D, false, true, std::nullopt, {other_arch}),
                    option(E, false, true, std::nullopt, {other_case}), option(F, false, true, std::nullopt, {other_arch, here})};
  // Z is installed but missing from the product detail, so it is dropped from the selection
  // without an error.
  const auto selection = module_selection(metadata({active(A), active(B), active(id('Z'))}), detail, "windows", "x86_64");
  EXPECT_EQ(selection.kept, (std::vector<Uuid>{A}));
  EXPECT_EQ(selection.automatic, (std::vector<Uuid>{C, F}));
  EXPECT_EQ(selection.ids(), (std::vector<Uuid>{A, C, F}));
}

TEST(RequestedModules, IdsAreCheckedInBodyOrderAndCountedOnce) {
  namespace mods = duskline::operations::modules;
  std::vector<ModuleOption> detail = {option(A, /*required=*/true), option(B), option(C)};
  // The refusal for a missing required module prints this slug before the id, as the last case of
  // the table expects.
  detail[0].module_slug = "base";
  const auto index = mods::index_modules_by_id(detail);
  struct Case {
    std::vector<Uuid> body;
    std::string outcome;  // the ids kept, or the refusal's code name and message
  };
  // The checks stop at the first bad id: A, D, E names D and never gets to E. The ids B, C are
  // both known, so they pass the first check and fail only at the second, because required A is
  // absent.
  const Case cases[] = {
      {{A, A, B}, "A, B"},
      {{B, A}, "B, A"},
      {{}, "InvalidRequest: module_ids must not be empty"},
      {{A, D, id('E')}, "ModuleNotFound: unknown module_id " + D.to_string()},
      {{B, C}, "InvalidRequest: required module base (" + A.to_string() + ") must be selected"},
  };
  for (const auto& c : cases) {
    auto kept = mods::requested_module_ids(index, c.body);
    std::string outcome;
    if (kept) {
      // The second check runs only on ids that passed the first. Its error replaces the kept ids,
      // so one branch below can print the refusal of either check.
      if (auto required = mods::ensure_required_modules(detail, *kept); !required) kept = std::unexpected(required.error());
    }
    if (kept) {
      for (const auto& m : *kept) outcome += std::string(outcome.empty() ? "" : ", ") + static_cast<char>(m.bytes[0]);
    } else {
      outcome = std::string(duskline::errors::error_code_name(kept.error().code)) + ": " + kept.error().message;
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(RequestedModules, ChangesAreRefusedOnlyWhileAnOperationRuns) {
  auto states = duskline::patch_state::PatchStateManager::create(::patcher::events::EventEmitter::create());
  const duskline::patch_state::ProductId product{7};
  // A product the manager has never been told about passes the guard, so a first change needs no
  // status set beforehand.
  EXPECT_TRUE(duskline::api::handlers::ensure_no_operation_in_progress(*states, product));  // no state yet: out of date
  // Canceling still counts as a running operation, while Paused, the state after it, does not.
  // CheckingForUpdate is refused too, although no file is being patched yet.
  const std::pair<ProductStatus, bool> busy[] = {
      {ProductStatus::UpToDate, false},  {ProductStatus::InstallingDependencies, true}, {ProductStatus::Updating, true},
      {ProductStatus::Paused, false},    {ProductStatus::Canceling, true},              {ProductStatus::OutOfDate, false},
      {ProductStatus::NotInstalled, false}, {ProductStatus::Repairing, true},           {ProductStatus::CheckingForUpdate, true},
  };
  for (const auto& [status, refused] : busy) {
    // All rows use the same manager and product, so each status replaces the one before, and the
    // guard has to judge the current status alone.
    states->set_status(product, status);
    const auto guard = duskline::api::handlers::ensure_no_operation_in_progress(*states, product);
    EXPECT_EQ(guard.has_value(), !refused) << duskline::patch_state::status_json_name(status);
    // The error may be read only when the guard holds no value.
    if (!guard) {
      EXPECT_EQ(guard.error().code, duskline::errors::ErrorCode::PatcherBusy);
      EXPECT_EQ(guard.error().message, "cannot modify product while an operation is in progress");
    }
  }
}

}  // namespace module_selection_test
