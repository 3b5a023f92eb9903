// resolve_modules against the registry double: the selection it sends, the
// split of background modules, the reconciled list, and what it fetches
// anew and what it takes from the cache.

#include "duskline/operations/resolve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "duskline/errors/classification.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace resolve_modules_test {

using namespace duskline::operations;
using duskline::install_metadata::InstalledModuleState;
using runtime::Uuid;
using duskline::install_metadata::InstallMetadata;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs resolve_modules against a registry double and checks both its result and the requests the
// double logged. A call reads the product detail, picks the modules to ask for, obtains a
// resolution from the registry or the cache, splits off the background modules and reconciles the
// installed list in place. The fixture keeps its context, metadata and request log between calls,
// so a second resolve shows what was cached and starts from the list the first one left.
constexpr std::string_view kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";

// Dereferences the parse result unchecked, so pass valid ids only.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

// Keys in extra are merged last and replace a default of the same name.
json module(std::string_view id, std::string_view slug, json extra = json::object()) {
  json m = {{"module_id", id}, {"module_slug", slug}, {"name", slug}, {"description", "d"}};
  m.update(extra);
  return m;
}
json resolved(std::string_view id, std::string_view slug, bool background) {
  // Manifest ids are "M-" and the slug, so A is offered as "M-a", which differs from the "M-old"
  // the fixture has installed.
  return {{"module_id", id}, {"module_slug", slug}, {"manifest_id", std::string("M-") + std::string(slug)}, {"background", background}};
}
// A neither required nor background; B background with a role; C background
// for every platform.
json catalogue(json resolved_modules) {
  json detail = {{"product", {{"id", kProduct}, {"slug", "game"}, {"name", "Game"}, {"description", "D"}, {"product_profile", "Live"}}},
                 {"modules", json::array({module(kA, "a"), module(kB, "b", {{"background", true}, {"required_role", "tester"}}),
                                          module(kC, "c", {{"background", true}})})}};
  // The resolution is set apart from the detail, so a test can offer fewer modules than the
  // product lists.
  json answer = {{"product_id", kProduct}, {"product_slug", "game"}, {"product_profile", "Live"},
                 {"modules", std::move(resolved_modules)}, {"endpoint_groups", json::array()}};
  return {{"products", json::array({{{"id", kProduct}, {"detail", detail}, {"resolve", answer}}})}};
}

struct ResolveFixture {
  explicit ResolveFixture(json resolved_modules = json::array({resolved(kA, "a", false), resolved(kC, "c", true)})) {
    registry.catalogue(catalogue(std::move(resolved_modules)).dump());
    auto client = duskline::registry_client::RegistryClient::create(registry.base_url(), slot, {},
                                                                    duskline::registry_client::RetryPolicy{5ms, 10ms, 1})
                      .value();
    // The client shares this slot, so a token written after the client was created still counts,
    // and a test can change it between calls.
    slot->write("tok");
    context = ResolveContext{client, &pool, "windows", "x86_64"};
    metadata.product_id = id(kProduct);
    metadata.product_slug = "game";
    // A is installed with a manifest id and B without one; C is in the catalogue but not
    // installed.
    metadata.modules = {{id(kA), "M-old", InstalledModuleState::Active}, {id(kB), std::nullopt, InstalledModuleState::Active}};
  }
  // Passes the fixture's own metadata, which a successful resolve changes; a test that needs the
  // earlier list must copy it first.
  duskline::errors::AgentResult<duskline::registry_client::ResolveResponse> resolve(bool fresh) {
    return testing_support::run_awaitable(io, resolve_modules(context, metadata, fresh, {}));
  }
  // Covers the requests since the fixture was built, in order, not just those of the last resolve.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : json::parse(registry.requests())) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  testing_support::TempDir dir;
  // Declared after dir, whose path it is given, so the directory is still there while the double
  // is torn down.
  registry_double::RegistryDouble registry{dir.path()};
  std::shared_ptr<duskline::registry_client::RegistryTokenSlot> slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  boost::asio::io_context io;  // before the pool: its threads post to it until the pool ends
  runtime::BlockingPool pool{4};
  ResolveContext context;
  InstallMetadata metadata;
};

const std::string kDetailPath = "GET /v1/products/" + std::string(kProduct);
const std::string kResolvePath = "POST /v1/products/" + std::string(kProduct) + "/resolve";

TEST(ResolveModules, SendsTheSelectionSplitsBackgroundAndReconciles) {
  ResolveFixture f;
  auto answer = f.resolve(false);
  ASSERT_TRUE(answer.has_value()) << answer.error().alternate();
  const auto seen = json::parse(f.registry.requests());
  ASSERT_EQ(seen.size(), 2u);
  // A is sent because it is installed and C because it is a background module, although it is not
  // installed. B needs a role and is left out, although it is installed.
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["selected_module_ids"], json::array({kA, kC}));
  ASSERT_EQ(answer->modules.size(), 1u);
  EXPECT_EQ(answer->modules[0].module_id, id(kA));
  ASSERT_EQ(answer->background_modules.size(), 1u);
  EXPECT_EQ(answer->background_modules[0].module_id, id(kC));
  // A stays active with the manifest id it had; B was not offered in the foreground.
  ASSERT_EQ(f.metadata.modules.size(), 2u);
  EXPECT_EQ(f.metadata.modules[0].module_id, id(kA));
  // The answer offered "M-a", but resolving does not install anything, so the installed manifest
  // id must stay as it was.
  EXPECT_EQ(f.metadata.modules[0].manifest_id, "M-old");
  EXPECT_EQ(f.metadata.modules[1].module_id, id(kB));
  // B stays in the list, marked for cleanup; the resolve does not drop the record.
  EXPECT_EQ(f.metadata.modules[1].state, InstalledModuleState::CleanupPending);
}

TEST(ResolveModules, DetailIsAlwaysReadAnewTheResolutionOnlyWhenFresh) {
  {
    ResolveFixture f;
    ASSERT_TRUE(f.resolve(false).has_value());
    ASSERT_TRUE(f.resolve(false).has_value());
    // The second call reads the detail again but sends no second resolve request: the same
    // selection is answered from the cache.
    EXPECT_EQ(f.paths(), (std::vector<std::string>{kDetailPath, kResolvePath, kDetailPath}));
  }
  {
    ResolveFixture f;
    ASSERT_TRUE(f.resolve(true).has_value());
    ASSERT_TRUE(f.resolve(true).has_value());
    // With fresh set, the cached resolution is passed over and both requests are sent each time.
    EXPECT_EQ(f.paths(), (std::vector<std::string>{kDetailPath, kResolvePath, kDetailPath, kResolvePath}));
  }
}

TEST(ResolveModules, Refusals) {
  ResolveFixture f;
  const auto installed = f.metadata.modules;
  // Nothing selectable installed and nothing required: refused before any resolution.
  f.metadata.modules = {{id("dddddddd-0000-4000-8000-000000000004"), std::nullopt, InstalledModuleState::Active}};
  auto unknown = f.resolve(false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(duskline::errors::error_code_for(unknown.error()), duskline::errors::ErrorCode::NoModulesSelected);
  EXPECT_EQ(unknown.error().to_string(), "no modules selected for product game");
  EXPECT_EQ(f.paths(), (std::vector<std::string>{kDetailPath}));

  // Only background modules offered: refused, the metadata unchanged.
  f.registry.catalogue(catalogue(json::array({resolved(kC, "c", true)})).dump());
  f.metadata.modules = installed;
  auto background_only = f.resolve(false);
  ASSERT_FALSE(background_only.has_value());
  EXPECT_EQ(background_only.error().to_string(), "no available modules for product game");
  ASSERT_EQ(f.metadata.modules.size(), 2u);
  // B would be CleanupPending had the list been reconciled. The refusal must come first, or an
  // answer without foreground modules would mark the whole installation for cleanup.
  EXPECT_EQ(f.metadata.modules[1].state, InstalledModuleState::Active);

  // An emptied slot stops the call at the detail read, which runs on each resolve. The added
  // context must not hide the AuthRequired code, which is still found beneath it.
  f.slot->write("");
  auto no_token = f.resolve(false);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().alternate(), "refreshing product modules: registry token not set; call /v1/auth");
  EXPECT_EQ(duskline::errors::error_code_for(no_token.error()), duskline::errors::ErrorCode::AuthRequired);
}

}  // namespace resolve_modules_test
