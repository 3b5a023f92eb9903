// Settings and module changes of one product at once on the built agent:
// each writer changes only its own fields of the install's marker, so the
// last selection, the last exception list and every manifest id survive.
#include <gtest/gtest.h>

#include <thread>

#include "duskline/tests/support/catalogue_agent.hpp"

namespace marker_writers_test {

using catalogue_agent::json;

constexpr std::string_view kGame = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";

TEST(MarkerWriters, InterleavedSettingsAndModuleChangesKeepEachOthersFields) {
  using catalogue_agent::module;
  catalogue_agent::Agent agent(
      {{"products", {catalogue_agent::product(kGame, "my-game", json::array({module(kA, "a", true), module(kB, "b"), module(kC, "c")}))}}});
  const auto root = agent.dir() / "games" / "my-game";
  catalogue_agent::Agent::write_marker(root, {{"product_id", kGame},
                                              {"product_slug", "my-game"},
                                              {"modules",
                                               {{{"module_id", kA}, {"manifest_id", "MA"}, {"state", "active"}},
                                                {{"module_id", kB}, {"manifest_id", "MB"}, {"state", "active"}},
                                                {{"module_id", kC}, {"manifest_id", "MC"}, {"state", "cleanup_pending"}}}}});
  agent.record_installs({root});

  constexpr int kEach = 25;
  std::vector<int> failures(2, 0);
  std::thread settings([&] {
    for (int i = 0; i < kEach; ++i) {
      const json body = {{"deletion_exceptions", {"Saves" + std::to_string(i), "Logs"}}};
      if (agent.send("PATCH", "/v1/products/" + std::string(kGame) + "/settings", body).status != 200) ++failures[0];
    }
  });
  std::thread modules([&] {
    for (int i = 0; i < kEach; ++i) {
      const json body = {{"product_id", kGame}, {"module_ids", i % 2 ? json{kA, kB} : json{kC, kA}}};
      if (agent.send("POST", "/v1/modules/replace", body).status != 200) ++failures[1];
    }
  });
  settings.join();
  modules.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));

  const auto marker = json::parse(catalogue_agent::Agent::marker_text(root));
  EXPECT_EQ(marker["deletion_exceptions"], json({"Saves" + std::to_string(kEach - 1), "Logs"}));
  // The last replace (an even index) selected C then A; B waits for clean-up.
  const json expected = {{{"module_id", kC}, {"manifest_id", "MC"}, {"state", "active"}},
                         {{"module_id", kA}, {"manifest_id", "MA"}, {"state", "active"}},
                         {{"module_id", kB}, {"manifest_id", "MB"}, {"state", "cleanup_pending"}}};
  EXPECT_EQ(marker["modules"], expected);
}

}  // namespace marker_writers_test
