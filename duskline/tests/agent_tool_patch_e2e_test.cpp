// agent_tool patch as a process: a small release installed through the
// registry double and nginx, one line per published state, exit 0 at
// up_to_date; a product that is not installed ends out_of_date, exit 1.

#include <gtest/gtest.h>

#include "duskline/tests/support/patch_road.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_tool_patch_test {

using testing_support::run_command;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";

TEST(AgentToolPatch, InstallsAndPrintsEachState) {
  testing_support::TempDir dir{"orv-agent-tool-patch"};
  const auto key = dir / "key.pem";
  ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code, 0);
  ASSERT_EQ(run_command({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out", (dir / "pub.der").string()})
                .exit_code,
            0);
  testing_support::write_file(dir / "src" / "Game" / "a.txt", "a small game\n");
  testing_support::write_file(dir / "src" / "Game" / "Data" / "b.bin", std::string(200000, 'b'));
  const auto built = run_command({testing_support::built_program("release_builder"), (dir / "src").string(), "--out",
                                  (dir / "content").string(), "--key", key.string(), "--version", "1", "--min", "4096", "--avg", "16384", "--max", "65536"});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  const std::string id = built.out.substr(0, 16);
  content_services::NginxServer nginx(dir / "content", dir / "nginx");
  registry_double::RegistryDouble registry(dir.path());
  const patch_road::Module a{kA, "a", id, false};
  registry.catalogue(patch_road::catalogue(kProduct, "alpha", {a}, {{a}}, {{a}}, {nginx.http_url("")}).dump());
  duskline::install_metadata::InstallMetadata m;
  m.product_id = runtime::Uuid::parse(kProduct).value();
  m.product_slug = "alpha";
  m.modules = {{runtime::Uuid::parse(kA).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
  patch_road::write_install(dir / "data", dir / "game", m);
  testing_support::write_file(dir / "token", "tok\n");

  const auto tool = [&](const std::string& product) {
    return run_command({"env", "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (dir / "pub.der").string(), "DUSKLINE_REGISTRY_URL=" + registry.base_url(),
                        testing_support::built_program("agent_tool"), "patch", product, "--data-root", (dir / "data").string(),
                        "--token-file", (dir / "token").string()});
  };
  const auto r = tool(kProduct);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("checking_for_update")) << r.out;
  EXPECT_NE(r.out.find("\nupdating"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nup_to_date\n")) << r.out;
  EXPECT_EQ(testing_support::read_file(dir / "game" / "Game" / "a.txt"), "a small game\n");

  const std::string other = "0a1b2c3d-4e5f-4a6b-8c7d-000000000002";
  const auto missing = tool(other);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("out_of_date error=CodedError { code: ProductNotInstalled, message: \"install metadata missing for product " +
                             other + "\", context: None }"),
            std::string::npos)
      << missing.out;
}

}  // namespace agent_tool_patch_test
