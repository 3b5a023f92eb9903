// POST /v1/modules/add, /remove and /replace on the built agent, against
// the registry double's catalogue: the marker afterwards as golden text,
// and the refusals that leave it untouched.
#include <gtest/gtest.h>

#include "duskline/tests/support/catalogue_agent.hpp"

namespace module_routes_test {

namespace fs = std::filesystem;
using catalogue_agent::json;
using catalogue_agent::refusal;

constexpr std::string_view kGame = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kOther = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";  // required
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";
constexpr std::string_view kD = "dddddddd-0000-4000-8000-000000000004";

json catalogue() {
  using catalogue_agent::module;
  return {{"products",
           {catalogue_agent::product(kGame, "my-game", json::array({module(kA, "base", true), module(kB, "extra"), module(kC, "more")})),
            catalogue_agent::product(kOther, "other", json::array({module(kD, "d")}))}}};
}

// The marker in the agent's own layout.
std::string marker(const std::vector<std::tuple<std::string_view, std::optional<std::string_view>, std::string_view>>& modules,
                   std::vector<std::string_view> exceptions = {}) {
  std::string out = "{\n  \"product_id\": \"" + std::string(kGame) + "\",\n  \"product_slug\": \"my-game\",\n  \"modules\": [";
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const auto& [id, manifest, state] = modules[i];
    out += std::string(i ? "," : "") + "\n    {\n      \"module_id\": \"" + std::string(id) + "\",\n";
    if (manifest) out += "      \"manifest_id\": \"" + std::string(*manifest) + "\",\n";
    out += "      \"state\": \"" + std::string(state) + "\"\n    }";
  }
  out += modules.empty() ? "]" : "\n  ]";
  if (!exceptions.empty()) {
    out += ",\n  \"deletion_exceptions\": [";
    for (std::size_t i = 0; i < exceptions.size(); ++i) out += std::string(i ? "," : "") + "\n    \"" + std::string(exceptions[i]) + "\"";
    out += "\n  ]";
  }
  return out + "\n}";
}

class ModuleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A and C installed (C with a manifest id), B never; one exception kept.
    root_ = agent_.dir() / "games" / "my-game";
    testing_support::write_file(root_ / "Orvalinde.ok", marker({{kA, "MA", "active"}, {kC, "MC", "active"}}, {"Saves"}));
    agent_.record_installs({root_});
  }
  agent_client::Response change(std::string_view route, std::vector<std::string_view> ids, std::string_view product = kGame) const {
    return agent_.send("POST", "/v1/modules/" + std::string(route), json{{"product_id", product}, {"module_ids", ids}});
  }
  std::string marker_now() const { return catalogue_agent::Agent::marker_text(root_); }
  static std::string selected(std::vector<std::string_view> ids) {
    return catalogue_agent::ordered_json{{"product_id", kGame}, {"product_slug", "my-game"}, {"selected_module_ids", ids}}.dump();
  }

  catalogue_agent::Agent agent_{catalogue()};
  fs::path root_;
};

TEST_F(ModuleRoutes, ChangesRewriteTheMarker) {
  struct Step {
    std::string_view route;
    std::vector<std::string_view> ids;
    std::vector<std::string_view> selection;
    std::string marker;
  };
  const Step steps[] = {
      // Already selected: unchanged, rewritten all the same.
      {"add", {kA}, {kA, kC}, marker({{kA, "MA", "active"}, {kC, "MC", "active"}}, {"Saves"})},
      // A new module goes after the current ones; repeats count once.
      {"add", {kB, kB}, {kA, kC, kB}, marker({{kA, "MA", "active"}, {kC, "MC", "active"}, {kB, std::nullopt, "active"}}, {"Saves"})},
      // C leaves for clean-up with its manifest id.
      {"replace", {kB, kA}, {kB, kA}, marker({{kB, std::nullopt, "active"}, {kA, "MA", "active"}, {kC, "MC", "cleanup_pending"}}, {"Saves"})},
      // A known module that is not selected is simply not there to remove.
      {"remove", {kC}, {kB, kA}, marker({{kB, std::nullopt, "active"}, {kA, "MA", "active"}, {kC, "MC", "cleanup_pending"}}, {"Saves"})},
      // Re-adding a module waiting for clean-up brings back its manifest id.
      {"add", {kC}, {kB, kA, kC}, marker({{kB, std::nullopt, "active"}, {kA, "MA", "active"}, {kC, "MC", "active"}}, {"Saves"})},
      {"remove", {kB, kC}, {kA}, marker({{kA, "MA", "active"}, {kB, std::nullopt, "cleanup_pending"}, {kC, "MC", "cleanup_pending"}}, {"Saves"})},
  };
  for (const auto& s : steps) {
    const auto r = change(s.route, s.ids);
    ASSERT_EQ(r.status, 200) << s.route << " " << r.body << agent_.log();
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, selected(s.selection)) << s.route;
    EXPECT_EQ(marker_now(), s.marker) << s.route;
  }
}

TEST_F(ModuleRoutes, RefusalsLeaveTheMarker) {
  const std::string before = marker_now();
  struct Case {
    std::string_view route;
    std::vector<std::string_view> ids;
    std::string_view product;
    std::string body;
  };
  const Case cases[] = {
      {"remove", {kA, kC}, kGame, refusal("no_modules_selected", "selected_module_ids would be empty after update")},
      {"remove", {kA}, kGame, refusal("invalid_request", "required module base (" + std::string(kA) + ") must be selected")},
      {"replace", {kB}, kGame, refusal("invalid_request", "required module base (" + std::string(kA) + ") must be selected")},
      {"add", {}, kGame, refusal("invalid_request", "module_ids must not be empty")},
      {"add", {kB, kD, kOther}, kGame, refusal("module_not_found", "unknown module_id " + std::string(kD))},
      {"add", {kD}, kOther, refusal("product_not_installed", "install metadata missing for product " + std::string(kOther))},
  };
  for (const auto& c : cases) {
    const auto r = change(c.route, c.ids, c.product);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(marker_now(), before) << c.body;
  }
  // Not a JSON body of the right shape: the body reader's plain-text rejection.
  const auto r = agent_.send("POST", "/v1/modules/add", json{{"product_id", kGame}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(agent_.log().find("duskline API error"), std::string::npos) << agent_.log();
}

TEST(ModuleRoutesToken, WithoutTokenTheRegistryErrorComesFirst) {
  catalogue_agent::Agent agent(catalogue(), {}, /*hand_token=*/false);
  // Not installed either: the registry's refusal is the one reported.
  const auto r = agent.send("POST", "/v1/modules/add", json{{"product_id", kGame}, {"module_ids", {kA}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("auth_required", "fetching product detail: registry token not set; call /v1/auth"));
}

}  // namespace module_routes_test
