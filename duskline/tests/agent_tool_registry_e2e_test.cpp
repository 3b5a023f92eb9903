// agent_tool registry ... as a process against the registry double.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using nlohmann::json;

// The fixture puts this id in its catalogue and the tests pass it on the command line. The failure
// test asks for a different id to get a 404.
constexpr std::string_view kToolProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// Distinctive enough to search for: the tests expect it in the authorization header and nowhere in
// the tool's stderr.
constexpr std::string_view kToolToken = "secret-registry-token";

// Members are initialised in declaration order before the constructor body runs, so the catalogue
// and the token file can be written there. Each test builds its own fixture, so the recorded
// requests start empty.
struct ToolFixture {
  ToolFixture() {
    json state = {{"product_id", kToolProduct}, {"modules", json::array()}};
    json detail = {{"product", {{"id", kToolProduct}, {"slug", "g"}, {"name", "G"}, {"description", "D"}, {"product_profile", "Test"}}},
                   {"modules", json::array()}};
    // The etag's own quotes are part of its value, and the conditional requests must send them
    // back unchanged.
    registry.catalogue(json{{"products", json::array({{{"id", kToolProduct}, {"detail", detail}, {"manifest_state", state}, {"etag", "\"e1\""}}})}}.dump());
    // The file ends in a newline but the header expected below does not, so the tool has to strip
    // it.
    testing_support::write_file(token_file, std::string(kToolToken) + "\n");
  }
  testing_support::CommandResult tool(std::vector<std::string> args) const {
    std::vector<std::string> argv{testing_support::built_program("agent_tool"), "registry"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The shared options go last, so the caller's subcommand stays directly after "registry".
    argv.insert(argv.end(), {"--registry", registry.base_url(), "--token-file", token_file.string()});
    return testing_support::run_command(argv);
  }

  // Must stay above the two members below, which are built from its path; it is also destroyed
  // after them.
  testing_support::TempDir dir;
  registry_double::RegistryDouble registry{dir.path()};
  std::filesystem::path token_file = dir / "token";
};

TEST(AgentToolRegistry, PrintsEachAnswerAsCompactJson) {
  ToolFixture f;
  auto r = f.tool({"product", std::string(kToolProduct), "--repeat", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as text, so key order and spacing count. Fields the catalogue leaves out, such as
  // entry_point, sort_order and icon_url, are expected with an empty, zero or null value.
  const std::string line = std::string(R"({"product":{"id":")") + std::string(kToolProduct) +
                           R"(","slug":"g","name":"G","description":"D","entry_point":"","working_directory":"","product_profile":"Test",)"
                           R"("sort_order":0,"icon_url":null,"parent_id":null,"required_role":null},"launch_args":[],"config_defaults":[],)"
                           R"("dependencies":[],"modules":[],"module_groups":[]})";
  EXPECT_EQ(r.out, line + "\n" + line + "\n");
  EXPECT_NE(r.err.find("registry response headers received"), std::string::npos);
  EXPECT_EQ(r.err.find(kToolToken), std::string::npos);
  EXPECT_EQ(json::parse(f.registry.requests()).at(0)["headers"]["authorization"], "Bearer " + std::string(kToolToken));
}

TEST(AgentToolRegistry, RepeatedManifestStateIsConditional) {
  ToolFixture f;
  auto r = f.tool({"manifest-state", std::string(kToolProduct), "--repeat", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string line = std::string(R"({"product_id":")") + std::string(kToolProduct) + R"(","modules":[]})" + "\n";
  // The second and third requests are conditional, yet each repeat must still print the whole
  // document.
  EXPECT_EQ(r.out, line + line + line);
  const auto seen = json::parse(f.registry.requests());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0]["headers"].contains("if-none-match"));
  EXPECT_EQ(seen[1]["headers"]["if-none-match"], "\"e1\"");
  EXPECT_EQ(seen[2]["headers"]["if-none-match"], "\"e1\"");
}

TEST(AgentToolRegistry, FailurePrintsTheChainAndCode) {
  ToolFixture f;
  auto r = f.tool({"product", "99999999-2222-4333-8444-555555555555"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // One cause per line, outermost first, then the code. The URL is built from the double's base
  // address, which is not a fixed text.
  const std::string expected = "registry get product failed\nHTTP status client error (404 Not Found) for url (" + f.registry.base_url() +
                               "/v1/products/99999999-2222-4333-8444-555555555555)\ncode: registry_unavailable\n";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kToolToken), std::string::npos);

  // The catalogue has no summary for its product, so the list is [null]: one bad entry fails the list.
  auto list = f.tool({"products"});
  // In [null] the bracket is column 1 and null fills columns 2 to 5, hence column 5 in the
  // message.
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_NE(list.err.find("parsing registry product list\nerror decoding response body\n"
                          "invalid type: null, expected struct ProductSummary at line 1 column 5\ncode: registry_unavailable\n"),
            std::string::npos)
      << list.err;
}

}  // namespace
