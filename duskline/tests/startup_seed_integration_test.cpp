// The start-up seed on a restarted agent: the first look at an installed
// product decides its status from the registry's manifest ids and, when
// they match, from a check of the files.
#include <gtest/gtest.h>

#include "duskline/startup_seed/startup_seed.hpp"
#include "duskline/tests/support/agent_routes.hpp"

namespace startup_seed_test {

namespace fs = std::filesystem;
using agent_routes::has_status;
using agent_routes::json;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kModule = "aaaaaaaa-0000-4000-8000-000000000001";

TEST(StartupSeed, FallbackStatusByErrorCode) {
  using duskline::errors::ErrorCode;
  using duskline::patch_state::ProductStatus;
  const std::pair<ErrorCode, ProductStatus> table[] = {
      {ErrorCode::PatcherBusy, ProductStatus::UpToDate},       {ErrorCode::RegistryUnavailable, ProductStatus::UpToDate},
      {ErrorCode::DownloadFailed, ProductStatus::UpToDate},    {ErrorCode::FileLocked, ProductStatus::UpToDate},
      {ErrorCode::DatabaseLocked, ProductStatus::UpToDate},    {ErrorCode::Cancelled, ProductStatus::UpToDate},
      {ErrorCode::VerificationFailed, ProductStatus::OutOfDate}, {ErrorCode::InternalError, ProductStatus::OutOfDate},
      {ErrorCode::ProductNotInstalled, ProductStatus::OutOfDate}, {ErrorCode::IoError, ProductStatus::OutOfDate},
  };
  for (const auto& [code, status] : table) EXPECT_EQ(duskline::startup_seed::fallback_status(code), status) << static_cast<int>(code);
}

class Seed : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_routes::write_game(ws_ / "src", 300000, 'b');
    id_ = ws_.build_release(ws_ / "src", ws_ / "content", 1);
    nginx_.emplace(ws_ / "content", ws_ / "nginx");
    ws_.install(kProduct, "alpha", kModule, ws_ / "game");
  }
  // The registry's answer for the product: module base at `manifest_id`.
  std::string catalogue(const std::string& manifest_id) const {
    const patch_road::Module m{kModule, "base", manifest_id, false};
    return patch_road::catalogue(kProduct, "alpha", {m}, {{m}}, {{m}}, {nginx_->http_url("")}).dump();
  }
  // Installs the release through a first agent, which then stops.
  void install(const registry_double::RegistryDouble& registry) {
    agent_routes::Agent agent(ws_, registry);
    ASSERT_EQ(agent.put_patch(kProduct).status, 202);
    const auto s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
    ASSERT_TRUE(has_status(s, "up_to_date")) << s;
  }

  agent_routes::Workspace ws_;
  std::string id_;
  std::optional<content_services::NginxServer> nginx_;
};

TEST_F(Seed, AnIntactInstallIsUpToDateAfterACheckAndAMissingFileMakesItOutOfDate) {
  registry_double::RegistryDouble registry(ws_.dir());
  registry.catalogue(catalogue(id_));
  install(registry);
  {
    agent_routes::Agent agent(ws_, registry);
    EXPECT_EQ(agent.state_json(kProduct), json({{"state", "up_to_date"}}));
  }
  fs::remove(ws_ / "game" / "Game" / "a.txt");
  agent_routes::Agent agent(ws_, registry);
  const auto s = agent.state_json(kProduct);
  EXPECT_EQ(s["state"], "out_of_date") << s << agent.process().log();
  EXPECT_FALSE(s.contains("error"));
}

TEST_F(Seed, ARegistryThatDiffersOrIsGoneMakesItOutOfDateAtOnce) {
  {
    registry_double::RegistryDouble registry(ws_.dir());
    registry.catalogue(catalogue(id_));
    install(registry);
    // A newer release: out of date at once, its estimate filled in later.
    agent_routes::write_game(ws_ / "src2", 300000, 'c');
    registry.catalogue(catalogue(ws_.build_release(ws_ / "src2", ws_ / "content", 1)));
    agent_routes::Agent agent(ws_, registry);
    // On a loaded machine the estimate may already be in by the first read.
    const auto first = agent.state_json(kProduct);
    EXPECT_TRUE(agent_routes::out_of_date_at_most_estimated(first)) << first;
    const auto s = agent.wait_state(kProduct, [](const json& j) { return j.contains("download_estimate"); });
    EXPECT_TRUE(s.contains("download_estimate")) << s;
    EXPECT_EQ(s["state"], "out_of_date") << s;
  }
  // Nothing listens at the registry's address.
  agent_routes::Agent agent(ws_, "http://127.0.0.1:9");
  EXPECT_EQ(agent.state_json(kProduct), json({{"state", "out_of_date"}}));
}

}  // namespace startup_seed_test
