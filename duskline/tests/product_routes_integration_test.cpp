// GET /v1/products and GET /v1/products/{product_id} on the built agent,
// against the registry double's catalogue, with installs recorded on disk.
#include <gtest/gtest.h>

#include "duskline/tests/support/catalogue_agent.hpp"

namespace product_routes_test {

namespace fs = std::filesystem;
using catalogue_agent::json;
using catalogue_agent::ordered_json;

// The first three ids are products, the last four modules; the letter ties a module to its
// product, so kA1 and kA2 belong to alpha.
constexpr std::string_view kAlpha = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view kBeta = "b0000000-0000-4000-8000-000000000002";
constexpr std::string_view kGamma = "c0000000-0000-4000-8000-000000000003";
constexpr std::string_view kA1 = "a1000000-0000-4000-8000-0000000000a1";
constexpr std::string_view kA2 = "a2000000-0000-4000-8000-0000000000a2";
constexpr std::string_view kB1 = "b1000000-0000-4000-8000-0000000000b1";
constexpr std::string_view kC1 = "c1000000-0000-4000-8000-0000000000c1";

// Builds the content of an install marker, the file in a product's install root from which the
// agent learns which modules are there.
json marker(std::string_view product, std::string_view slug, json modules) {
  return {{"product_id", product}, {"product_slug", slug}, {"modules", std::move(modules)}};
}
json installed(std::string_view id, std::optional<std::string_view> manifest, std::string_view state = "active") {
  json m = {{"module_id", id}, {"state", state}};
  // Without a manifest id the key is left out altogether rather than written as null.
  if (manifest) m["manifest_id"] = *manifest;
  return m;
}

// Alpha installed at its current manifest; beta installed with an older
// one; gamma locked and installed. Registry order: alpha, beta, gamma, with
// sort orders 3, 1, 2.
json three_products() {
  auto alpha = catalogue_agent::product(kAlpha, "alpha", json::array({catalogue_agent::module(kA1, "base", true, "M1")}));
  // The sort orders disagree with the positions on purpose: ordering by them would give beta,
  // gamma, alpha, so a list that sorted would fail the golden comparison.
  alpha["summary"]["sort_order"] = 3;
  alpha["summary"]["icon_url"] = "https://cdn.invalid/alpha.png";
  auto beta = catalogue_agent::product(kBeta, "beta", json::array({catalogue_agent::module(kB1, "base", true, "M2-new")}), "Development");
  beta["summary"]["sort_order"] = 1;
  auto gamma = catalogue_agent::product(kGamma, "gamma", json::array({catalogue_agent::module(kC1, "base", true, "M3")}), "Editor");
  gamma["summary"]["sort_order"] = 2;
  gamma["summary"]["locked"] = true;
  gamma["summary"]["required_role"] = "tester";
  // Runs once the products are complete, since the state is worked out from the product itself.
  // Pointers are used so that the originals change; looping over values would alter copies and
  // leave the three without a state.
  for (auto* p : {&alpha, &beta, &gamma}) (*p)["manifest_state"] = catalogue_agent::manifest_state_of(*p);
  return {{"products", {alpha, beta, gamma}}};
}

// One element of the list answer. Key order matters here, because the tests compare the dumped
// text and ordered_json keeps the order in which keys are written. The name repeats the slug and
// the description is "D", as the catalogue helper's products come back.
ordered_json entry(std::string_view id, std::string_view slug, int sort_order, ordered_json icon, ordered_json role,
                   std::string_view profile, bool locked, std::string_view status, bool complete) {
  return {{"id", id},           {"slug", slug},       {"name", slug},         {"description", "D"},
          {"sort_order", sort_order}, {"icon_url", icon}, {"required_role", role}, {"product_profile", profile},
          {"locked", locked},   {"status", status},   {"install_complete", complete}};
}

class ProductRoutes : public ::testing::Test {
 protected:
  // Writes the markers and then tells the agent about the three roots. Both are needed for a
  // merge: the record says where to look, the marker says what is installed there.
  void install_all() {
    catalogue_agent::Agent::write_marker(root("alpha"), marker(kAlpha, "alpha", json::array({installed(kA1, "M1")})));
    catalogue_agent::Agent::write_marker(root("beta"), marker(kBeta, "beta", json::array({installed(kB1, "M2-old")})));
    catalogue_agent::Agent::write_marker(root("gamma"), marker(kGamma, "gamma", json::array({installed(kC1, "M3")})));
    agent_.record_installs({root("alpha"), root("beta"), root("gamma")});
  }
  fs::path root(std::string_view name) const { return agent_.dir() / "games" / name; }
  // The count runs over the whole life of the registry double, so a test that lists twice sees the
  // sum of both requests.
  std::size_t state_reads(std::string_view product) const {
    return agent_.registry().count("GET", "/v1/products/" + std::string(product) + "/manifest-state");
  }

  // GoogleTest builds a new fixture for each test, so request counts and recorded installs start
  // from nothing.
  catalogue_agent::Agent agent_{three_products()};
};

TEST_F(ProductRoutes, ListMergesInstallsInRegistryOrder) {
  install_all();
  const auto r = agent_.get("/v1/products");
  ASSERT_EQ(r.status, 200) << r.body << agent_.log();
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Alpha matches its current manifest M1. Beta has M2-old against M2-new, so it is out of date
  // yet still complete, as completeness asks for an id and not for the newest one. Gamma holds the
  // current M3 but is locked; with no state fetched it cannot be shown as current.
  const ordered_json golden = {
      entry(kAlpha, "alpha", 3, "https://cdn.invalid/alpha.png", nullptr, "Live", false, "up_to_date", true),
      entry(kBeta, "beta", 1, nullptr, nullptr, "Development", false, "out_of_date", true),
      entry(kGamma, "gamma", 2, nullptr, "tester", "Editor", true, "out_of_date", true)};
  // Compared as text, so key order and explicit nulls are part of the contract, not just the
  // values.
  EXPECT_EQ(r.body, golden.dump());
  EXPECT_EQ(state_reads(kAlpha), 1u);
  EXPECT_EQ(state_reads(kBeta), 1u);
  EXPECT_EQ(state_reads(kGamma), 0u) << agent_.log();  // locked: its manifest state is never asked for
}

// The steps build on each other in one agent: first no installs, then installs with a failing
// fetch, then a marker that cannot be read. The zero count has to be checked before install_all,
// because later lists do ask for states.
TEST_F(ProductRoutes, ListWithoutInstallsAndWithFailures) {
  // Nothing recorded: nothing installed, no manifest state asked for.
  auto r = agent_.get("/v1/products");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& e : json::parse(r.body)) {
    EXPECT_EQ(e["status"], "not_installed");
    EXPECT_EQ(e["install_complete"], false);
  }
  EXPECT_EQ(state_reads(kAlpha) + state_reads(kBeta), 0u);

  // A failed manifest-state fetch leaves that product out of date, the list whole.
  install_all();
  // The double's catalogue is replaced as a whole, so the three products are built again with the
  // failing route added. The running agent picks it up on its next request.
  auto catalogue = three_products();
  catalogue["routes"] = {{"/v1/products/" + std::string(kAlpha) + "/manifest-state", {{"status", 404}}}};
  agent_.registry().catalogue(catalogue.dump());
  r = agent_.get("/v1/products");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)[0]["status"], "out_of_date");
  // Without a registry state, the manifest id in the marker is enough for completeness, so this
  // stays true although the status fell back.
  EXPECT_EQ(json::parse(r.body)[0]["install_complete"], true);

  // A marker that exists but cannot be read fails the whole list.
  fs::remove(root("beta") / "Orvalinde.ok");
  // A directory in the marker's place exists but cannot be read as a file, with no need to change
  // permissions. The real file has to be removed first, or the directory could not be created.
  fs::create_directories(root("beta") / "Orvalinde.ok");
  r = agent_.get("/v1/products");
  // Unlike a failed state fetch, which costs one product its status, a local read failure is
  // reported for the request as a whole.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["code"], "io_error");
  // Searches the raw body, which works as long as the path holds no character that JSON escapes.
  EXPECT_NE(r.body.find("reading install metadata " + (root("beta") / "Orvalinde.ok").string()), std::string::npos) << r.body;
}

// Has its own suite name because GoogleTest does not allow TEST and TEST_F in one suite, and the
// fixture's agent would already hold a token.
TEST(ProductRoutesToken, WithoutTokenAuthIsRequired) {
  catalogue_agent::Agent agent(three_products(), {}, /*hand_token=*/false);
  auto r = agent.get("/v1/products");
  EXPECT_EQ(r.status, 422);
  // The same refusal for both routes apart from the context in front, which names the fetch that
  // was being attempted.
  EXPECT_EQ(r.body, catalogue_agent::refusal("auth_required",
                                             "fetching product list from registry: registry token not set; call /v1/auth"));
  r = agent.get("/v1/products/" + std::string(kAlpha));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, catalogue_agent::refusal("auth_required",
                                             "fetching product detail from registry: registry token not set; call /v1/auth"));
  // The missing token is noticed before anything is sent, so the registry double saw no list
  // request.
  EXPECT_EQ(agent.registry().count("GET", "/v1/products"), 0u);
}

// One product with two modules, filled so that the detail answer has something in most of its
// optional parts. The module "extra" keeps the helper's defaults, against which the nulls and
// empty lists are checked.
json detailed_catalogue() {
  auto base = catalogue_agent::module(kA1, "base", true, "M1");
  // The timestamps cover different fraction lengths (none, three, six and nine digits) and one
  // offset other than UTC.
  base["relations"] = json::array(
      {{{"target_module_id", kA2}, {"relation_type", "requires"}, {"created_at", "2024-05-06T07:08:09Z"},
        {"updated_at", "2024-05-06T07:08:09.120Z"}},
       {{"target_module_id", kA2}, {"relation_type", "conflicts"}, {"created_at", "2024-05-06T08:08:09.000123+01:00"},
        {"updated_at", "2024-05-06T07:08:09.123456789Z"}}});
  // The uncompressed size is left unset, so the answer must give it as null next to a known
  // compressed size.
  base["download_size_compressed"] = 1024;
  auto extra = catalogue_agent::module(kA2, "extra", false);
  auto p = catalogue_agent::product(kAlpha, "alpha", json::array({base, extra}));
  p["detail"]["launch_args"] = {"-windowed"};
  p["detail"]["config_defaults"] = json::array({{{"key", "Audio/Volume"}, {"value", "5"}}});
  // The dependencies are present in the registry's detail but have no key in the golden answer, so
  // the exact text comparison also proves that they are not passed on.
  p["detail"]["dependencies"] = json::array(
      {{{"id", "vc"}, {"kind", "exe"}, {"version", "1"}, {"url", "https://cdn.invalid/vc.exe"}, {"hash", "00"}}});
  // No linked group is given here; the answer still has to carry that key, as null.
  p["detail"]["module_groups"] = json::array({{{"id", kB1}, {"name", "G"}, {"description", "g"}}});
  return {{"products", {p}}};
}

TEST(ProductDetailRoute, MergesTheInstall) {
  catalogue_agent::Agent agent(detailed_catalogue());
  const auto product = "/v1/products/" + std::string(kAlpha);
  // Not installed: no install_root key, nothing selected.
  auto r = agent.get(product);
  ASSERT_EQ(r.status, 200) << r.body << agent.log();
  const ordered_json info = {{"id", kAlpha},       {"slug", "alpha"},       {"name", "alpha"},   {"description", "D"},
                             {"entry_point", ""},  {"working_directory", ""}, {"product_profile", "Live"},
                             {"sort_order", 0},    {"icon_url", nullptr},   {"parent_id", nullptr}, {"required_role", nullptr}};
  // Takes as arguments just the fields that differ between the two modules; the others are the
  // same constants for both.
  auto module_entry = [](std::string_view id, std::string_view slug, bool required, bool selected, ordered_json active,
                         ordered_json installed_id, ordered_json relations, ordered_json compressed) {
    return ordered_json{{"module_id", id},         {"name", slug},          {"description", "d"},
                        {"module_slug", slug},     {"sort_order", 0},       {"required", required},
                        {"background", false},     {"selected", selected},  {"active_manifest_id", active},
                        {"build_info", nullptr},   {"installed_manifest_id", installed_id},
                        {"group_id", nullptr},     {"access_mode", ""},     {"module_type", ""},
                        {"image_url", nullptr},    {"required_role", nullptr}, {"platforms", ordered_json::array()},
                        {"relations", relations},  {"download_size_compressed", compressed},
                        {"download_size_uncompressed", nullptr}};
  };
  // Times come back in UTC with their fraction digits kept: 08:08:09.000123+01:00 becomes
  // 07:08:09.000123Z, and .120 does not lose its trailing zero.
  const ordered_json relations = ordered_json::array(
      {{{"target_module_id", kA2}, {"relation_type", "requires"}, {"created_at", "2024-05-06T07:08:09Z"},
        {"updated_at", "2024-05-06T07:08:09.120Z"}},
       {{"target_module_id", kA2}, {"relation_type", "conflicts"}, {"created_at", "2024-05-06T07:08:09.000123Z"},
        {"updated_at", "2024-05-06T07:08:09.123456789Z"}}});
  const auto groups = ordered_json::array({{{"id", kB1}, {"name", "G"}, {"description", "g"}, {"linked_group_id", nullptr}}});
  const auto defaults = ordered_json::array({{{"key", "Audio/Volume"}, {"value", "5"}}});
  ordered_json golden = {{"product", info},
                         {"status", "not_installed"},
                         {"selected_module_ids", ordered_json::array()},
                         {"launch_args", {"-windowed"}},
                         {"config_defaults", defaults},
                         {"modules",
                          {module_entry(kA1, "base", true, false, "M1", nullptr, relations, 1024),
                           module_entry(kA2, "extra", false, false, nullptr, nullptr, ordered_json::array(), nullptr)}},
                         {"module_groups", groups}};
  EXPECT_EQ(r.body, golden.dump());

  // Installed: base current and selected, extra left for clean-up with its
  // manifest id shown; a selected module the registry does not list, with
  // no manifest id, leaves the status alone.
  const fs::path root = agent.dir() / "games" / "alpha";
  catalogue_agent::Agent::write_marker(
      root, marker(kAlpha, "alpha", json::array({installed(kA1, "M1"), installed(kA2, "M-old", "cleanup_pending"), installed(kC1, std::nullopt)})));
  // Until the root is recorded here, the agent answers as not installed.
  agent.record_installs({root});
  r = agent.get(product);
  ASSERT_EQ(r.status, 200) << r.body;
  // Copies the golden answer key by key so that install_root can be slipped in right after status.
  // Assigning it to a finished copy would append it at the end and break the text comparison.
  ordered_json with_install = ordered_json::object();
  for (auto it = golden.begin(); it != golden.end(); ++it) {
    with_install[it.key()] = it.value();
    if (it.key() == "status") with_install["install_root"] = root.string();
  }
  with_install["status"] = "up_to_date";
  // Selected means active in the marker: kC1 is included although the registry does not list it,
  // kA2 is not because it awaits clean-up.
  with_install["selected_module_ids"] = {kA1, kC1};
  with_install["modules"][0]["selected"] = true;
  with_install["modules"][0]["installed_manifest_id"] = "M1";
  // The id of the module awaiting clean-up is shown, while its selected flag stays false and its
  // differing manifest does not affect the status.
  with_install["modules"][1]["installed_manifest_id"] = "M-old";
  EXPECT_EQ(r.body, with_install.dump());

  // A manifest id that differs only by surrounding spaces is another id.
  catalogue_agent::Agent::write_marker(root, marker(kAlpha, "alpha", json::array({installed(kA1, " M1")})));
  // The root is still recorded and just the marker changed, so the new status shows that the
  // marker is read again for each request.
  r = agent.get(product);
  EXPECT_EQ(json::parse(r.body)["status"], "out_of_date");
}

TEST(ProductDetailRoute, BadIdIsRefusedBeforeTheRegistry) {
  catalogue_agent::Agent agent(detailed_catalogue());
  const auto r = agent.get("/v1/products/not-a-uuid");
  EXPECT_EQ(r.status, 400);
  // This refusal is plain text, unlike the JSON bodies with a code that the other failures return.
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // The malformed id is caught while the agent handles its own path, so it is not forwarded as a
  // registry request.
  EXPECT_EQ(agent.registry().count("GET", "/v1/products/not-a-uuid"), 0u);
}

}  // namespace product_routes_test
