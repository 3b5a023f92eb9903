// agent_tool patch as a process: a small release installed through the
// registry double and nginx, one line per published state, exit 0 at
// up_to_date; a product that is not installed ends out_of_date, exit 1; a
// runtime dependency still missing is downloaded from the fault server,
// checked by its SHA-256 and run (the stand-in program) before the patch.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "duskline/runtime_dependencies/installer_process.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_tool_patch_test {

using testing_support::run_command;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";

// A signing key and one release of a small game, built by release_builder
// into `content`; gives the release's manifest id.
std::string build_release(const testing_support::TempDir& dir) {
  const auto key = dir / "key.pem";
  EXPECT_EQ(run_command({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code, 0);
  EXPECT_EQ(run_command({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out", (dir / "pub.der").string()})
                .exit_code,
            0);
  testing_support::write_file(dir / "src" / "Game" / "a.txt", "a small game\n");
  testing_support::write_file(dir / "src" / "Game" / "Data" / "b.bin", std::string(200000, 'b'));
  const auto built = run_command({testing_support::built_program("release_builder"), (dir / "src").string(), "--out",
                                  (dir / "content").string(), "--key", key.string(), "--version", "1", "--min", "4096", "--avg", "16384", "--max", "65536"});
  EXPECT_EQ(built.exit_code, 0) << built.err;
  return built.out.substr(0, 16);
}

// The marker of product kProduct (module A) at `dir`/game, and the token.
void write_install(const testing_support::TempDir& dir) {
  duskline::install_metadata::InstallMetadata m;
  m.product_id = runtime::Uuid::parse(kProduct).value();
  m.product_slug = "alpha";
  m.modules = {{runtime::Uuid::parse(kA).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
  patch_road::write_install(dir / "data", dir / "game", m);
  testing_support::write_file(dir / "token", "tok\n");
}

testing_support::CommandResult patch(const testing_support::TempDir& dir, const registry_double::RegistryDouble& registry,
                                     const std::string& product, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"env", "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (dir / "pub.der").string(),
                                   "DUSKLINE_REGISTRY_URL=" + registry.base_url()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {testing_support::built_program("agent_tool"), "patch", product, "--data-root", (dir / "data").string(),
                           "--token-file", (dir / "token").string()});
  return run_command(argv);
}

// The first word of each printed line, repeats dropped.
std::vector<std::string> statuses(const std::string& out) {
  std::vector<std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto status = line.substr(0, line.find(' '));
    if (seen.empty() || seen.back() != status) seen.push_back(status);
  }
  return seen;
}

TEST(AgentToolPatch, InstallsAndPrintsEachState) {
  testing_support::TempDir dir{"orv-agent-tool-patch"};
  const auto id = build_release(dir);
  ASSERT_FALSE(HasFailure());
  content_services::NginxServer nginx(dir / "content", dir / "nginx");
  registry_double::RegistryDouble registry(dir.path());
  const patch_road::Module a{kA, "a", id, false};
  registry.catalogue(patch_road::catalogue(kProduct, "alpha", {a}, {{a}}, {{a}}, {nginx.http_url("")}).dump());
  write_install(dir);

  const auto r = patch(dir, registry, kProduct);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("checking_for_update")) << r.out;
  EXPECT_NE(r.out.find("\nupdating"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nup_to_date\n")) << r.out;
  EXPECT_EQ(testing_support::read_file(dir / "game" / "Game" / "a.txt"), "a small game\n");

  const std::string other = "0a1b2c3d-4e5f-4a6b-8c7d-000000000002";
  const auto missing = patch(dir, registry, other);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("out_of_date error=CodedError { code: ProductNotInstalled, message: \"install metadata missing for product " +
                             other + "\", context: None }"),
            std::string::npos)
      << missing.out;
}

// A dependency the settings file does not record: its installer is fetched
// and checked by its SHA-256; a body that differs from the detail's digest
// runs nothing and fails the request before the patch, the right one runs
// with its arguments in the workspace and is recorded, then the patch runs.
TEST(AgentToolPatch, InstallsAPendingRuntimeDependencyBeforeThePatch) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  testing_support::TempDir dir{"orv-agent-tool-patch-deps"};
  const auto id = build_release(dir);
  ASSERT_FALSE(HasFailure());
  content_services::NginxServer nginx(dir / "content", dir / "nginx");
  fs::create_directories(dir / "installers" / "bundles");
  const auto stand_in = testing_support::built_program("stand_in_program");
  fs::copy_file(stand_in, dir / "installers" / "bundles" / "vc.exe");
  content_services::FaultServer installers(dir / "installers", dir / "fault");
  const auto bytes = testing_support::read_file(stand_in);
  const auto digest = duskline::runtime_dependencies::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  registry_double::RegistryDouble registry(dir.path());
  write_install(dir);
  const auto record = dir / "record.jsonl";
  const auto workspace = dir / "data" / "Work" / "RuntimeDependencies" / "alpha";
  const auto settings = dir / "data" / "Metadata" / "alpha" / "alpha.product_settings.json";

  const auto publish = [&](const std::string& hash) {
    const patch_road::Module a{kA, "a", id, false};
    auto catalogue = patch_road::catalogue(kProduct, "alpha", {a}, {{a}}, {{a}}, {nginx.http_url("")});
    catalogue["products"][0]["detail"]["dependencies"] =
        json::array({{{"id", "vc"}, {"kind", "exe"}, {"version", "14.0"}, {"url", installers.url("/ok/vc.exe")}, {"hash", hash},
                      {"args", {"/quiet", "/norestart"}}}});
    registry.catalogue(catalogue.dump());
  };

  const std::string wrong(64, '0');
  publish(wrong);
  const auto refused = patch(dir, registry, kProduct, {"STAND_IN_RECORD=" + record.string()});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  // The printer shows the newest state when several came at once: the
  // return to checking_for_update may be passed over.
  const auto failed = statuses(refused.out);
  ASSERT_GE(failed.size(), 3u) << refused.out;
  EXPECT_EQ(std::vector<std::string>(failed.begin(), failed.begin() + 2),
            (std::vector<std::string>{"checking_for_update", "installing_dependencies"}))
      << refused.out;
  EXPECT_EQ(failed.back(), "out_of_date") << refused.out;
  EXPECT_NE(refused.out.find("error=CodedError { code: DownloadFailed, message: \"ensuring runtime dependencies before patch: "
                             "runtime dependency 'vc' (exe) hash mismatch: expected " + wrong + ", got " + digest + "\""),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(record)) << "nothing ran";
  EXPECT_FALSE(fs::exists(workspace / "vc-14.0-vc.exe")) << "nothing was stored";
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(dir / "game" / "Game" / "a.txt")) << "no patch";

  publish(digest);
  const auto r = patch(dir, registry, kProduct, {"STAND_IN_RECORD=" + record.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto seen = statuses(r.out);
  ASSERT_GE(seen.size(), 4u) << r.out;
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
            (std::vector<std::string>{"checking_for_update", "installing_dependencies"}))
      << r.out;
  EXPECT_EQ(seen.back(), "up_to_date") << r.out;
  EXPECT_EQ(installers.hits("/ok/vc.exe"), 2);
  ASSERT_TRUE(fs::exists(record));
  std::istringstream runs(testing_support::read_file(record));
  std::vector<json> ran;
  for (std::string line; std::getline(runs, line);) ran.push_back(json::parse(line));
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(json(std::vector<json>(ran[0]["argv"].begin() + 1, ran[0]["argv"].end())), (json{"/quiet", "/norestart"}));
  EXPECT_EQ(fs::path(ran[0]["cwd"].get<std::string>()), fs::canonical(workspace));
  EXPECT_EQ(json::parse(testing_support::read_file(settings))["dependencies"]["vc"],
            (json{{"hash", digest}, {"phase", "Succeeded"}, {"version", "14.0"}}));
  EXPECT_EQ(testing_support::read_file(dir / "game" / "Game" / "a.txt"), "a small game\n");

  // Recorded: the next patch runs no installer.
  const auto again = patch(dir, registry, kProduct, {"STAND_IN_RECORD=" + record.string()});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("installing_dependencies"), std::string::npos) << again.out;
  EXPECT_EQ(installers.hits("/ok/vc.exe"), 2);
}

}  // namespace agent_tool_patch_test
