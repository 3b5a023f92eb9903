// agent_tool installs and agent_tool resolve as processes: the clean-up of a
// data root's installs file, and the module resolution repeated in one
// process against the registry double.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_tool_state_test {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// Differs from kProduct in its first character only. The first test installs it beside kProduct;
// the resolve test leaves it uninstalled to get the error.
constexpr std::string_view kOther = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kModule = "aaaaaaaa-0000-4000-8000-000000000001";

// The least a marker holds here: the module has neither a state nor a manifest id, which the
// resolve test expects to be printed as "active" and null.
std::string marker(std::string_view product) {
  return json{{"product_id", product}, {"product_slug", "game"}, {"modules", json::array({{{"module_id", kModule}}})}}.dump();
}

// Takes the arguments by value so that the program's path can be inserted in front of them.
testing_support::CommandResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), testing_support::built_program("agent_tool"));
  return testing_support::run_command(args);
}

TEST(AgentToolState, InstallsKeepsRootsThatDifferInCaseAndRewritesTheFile) {
  testing_support::TempDir dir;
  const auto roots = dir / "R";
  // Needs a case-sensitive file system: on one that folds case, the second write would replace the
  // first marker, and the two roots would be one folder.
  testing_support::write_file(roots / "x/Orvalinde.ok", marker(kProduct));
  testing_support::write_file(roots / "X/Orvalinde.ok", marker(kOther));
  const auto data_root = dir / "data";
  const std::string x = (roots / "x").string(), X = (roots / "X").string();
  // Three entries, three outcomes: x loses its trailing slash, X is kept as it is, and "none",
  // which has no marker, is dropped with a warning.
  testing_support::write_file(data_root / "OrvalindeInstalls.json", json::array({x + "/", X, (roots / "none").string()}).dump());
  auto r = tool({"installs", "--data-root", data_root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, json::array({x, X}).dump() + "\n");
  // Standard output carries compact JSON, but the file is rewritten with a two-space indent and no
  // final newline, so the two are compared with different texts.
  EXPECT_EQ(testing_support::read_file(data_root / "OrvalindeInstalls.json"), "[\n  \"" + x + "\",\n  \"" + X + "\"\n]");
  EXPECT_NE(r.err.find("dropping stale install root because Orvalinde.ok is missing"), std::string::npos) << r.err;
}

TEST(AgentToolState, ResolveTwiceMakesOneResolveAndTwoDetailReads) {
  testing_support::TempDir dir;
  registry_double::RegistryDouble registry(dir.path());
  json detail = {{"product", {{"id", kProduct}, {"slug", "game"}, {"name", "G"}, {"description", "D"}, {"product_profile", "Live"}}},
                 {"modules", json::array({{{"module_id", kModule}, {"module_slug", "base"}, {"name", "B"}, {"description", "B"}}})}};
  // The answer names manifest M1, while the line expected below has a null manifest_id, as the
  // marker does: the printed modules show what is installed, not what the registry offers.
  json answer = {{"product_id", kProduct}, {"product_slug", "game"}, {"product_profile", "Live"},
                 {"modules", json::array({{{"module_id", kModule}, {"module_slug", "base"}, {"manifest_id", "M1"}}})},
                 {"endpoint_groups", json::array()}};
  registry.catalogue(json{{"products", json::array({{{"id", kProduct}, {"detail", detail}, {"resolve", answer}}})}}.dump());
  testing_support::write_file(dir / "token", "tok\n");
  const auto root = dir / "game";
  testing_support::write_file(root / "Orvalinde.ok", marker(kProduct));
  // The tool is given only the data root, so this list is its way to the game folder and the
  // marker in it.
  testing_support::write_file(dir / "data/OrvalindeInstalls.json", json::array({root.string()}).dump());

  auto r = tool({"resolve", std::string(kProduct), "--data-root", (dir / "data").string(), "--token-file", (dir / "token").string(),
                 "--registry", registry.base_url(), "--times", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string line = std::string(R"({"foreground":[")") + std::string(kModule) + R"("],"background":[],"modules":[{"module_id":")" +
                           std::string(kModule) + R"(","manifest_id":null,"state":"active"}]})";
  EXPECT_EQ(r.out, line + "\n" + line + "\n");
  std::vector<std::string> seen;
  // Keeps only method and path, in order of arrival, so headers and bodies cannot affect the
  // comparison.
  for (const auto& q : json::parse(registry.requests())) seen.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
  const std::string detail_path = "GET /v1/products/" + std::string(kProduct);
  // The first pass reads the detail and posts the resolve. The second reads the detail again but
  // reuses the earlier resolve answer; a fourth request would mean that reuse was lost.
  EXPECT_EQ(seen, (std::vector<std::string>{detail_path, "POST /v1/products/" + std::string(kProduct) + "/resolve", detail_path}));

  auto missing = tool({"resolve", std::string(kOther), "--data-root", (dir / "data").string(), "--token-file", (dir / "token").string(),
                       "--registry", registry.base_url()});
  // Only kProduct has a marker, so asking for the other id must fail with the product's own error
  // code. The request list was read before this run and is not affected by it.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("code: product_not_installed"), std::string::npos) << missing.err;
}

}  // namespace agent_tool_state_test
