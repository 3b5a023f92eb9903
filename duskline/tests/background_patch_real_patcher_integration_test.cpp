// A prepared background patch submitted to the worker with the real
// patcher: releases made by release_builder (a foreground module and a
// background one) served by nginx, the registry double resolving both. The
// foreground is installed first; the background patch then adds the
// background module's files to the same root and leaves every foreground
// file as it was.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/operations/patch/background_patch.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "runtime/async/task.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace background_patch_real_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bg = duskline::operations::patch::background;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using duskline::patch_state::ProductStatus;
using patch_road::Module;
using runtime::Uuid;
using testing_support::run_command;

// Fixed ids: kAId names the foreground module and kCId the background one. The same product id
// goes into the registry catalogue, the install metadata and the patch calls, so all three must
// agree.
const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kAId = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kCId = "cccccccc-0000-4000-8000-000000000003";

Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

// The test thread blocks on futures while three threads run io_, so coroutines started from the
// test make progress without it. SetUp builds both releases before the server and the agent state
// exist, and TearDown lets go in the opposite direction.
class BackgroundPatchRealPatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // One key pair serves both sides: release_builder gets the private key in build(), and the
    // agent gets the public half, in DER form, as manifest_public_key. A mismatched pair would
    // make the releases unusable to the agent.
    const auto key = dir_ / "key.pem";
    ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code, 0);
    ASSERT_EQ(run_command({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out",
                           (dir_ / "pub.der").string()})
                  .exit_code,
              0);
    testing_support::write_file(dir_ / "base" / "Game" / "a.txt", "a small game\n");
    // At 120000 bytes, and 180000 for voices.bin below, both binary files exceed the --max of
    // 65536 that build() passes.
    testing_support::write_file(dir_ / "base" / "Game" / "Data" / "b.bin", std::string(120000, 'b'));
    testing_support::write_file(dir_ / "extra" / "Extra" / "voices.bin", std::string(90000, 'v') + std::string(90000, 'w'));
    a1_ = build(dir_ / "base");
    c1_ = build(dir_ / "extra");
    // Started only after both builds, so the content directory it is given already holds the two
    // releases.
    nginx_.emplace(dir_ / "content", dir_ / "nginx");
    // These threads stay in run() even when idle, because work_ holds the loop open until
    // TearDown.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.manifest_public_key = dir_ / "pub.der";
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    // The context keeps a bare pointer to pool_, so the pool must outlive it. TearDown clears the
    // context while the pool is still alive.
    context_ = {state_, &pool_, &platform::posix_file_system()};
  }
  void TearDown() override {
    // The order matters: the state is released while the loop still runs, then the guard goes so
    // that run() can return once the remaining work is done, and only then are the threads joined.
    // Joining with the guard still held would hang.
    context_ = {};
    state_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  std::string build(const fs::path& src) {
    const auto built = run_command({testing_support::built_program("release_builder"), src.string(), "--out", (dir_ / "content").string(),
                                    "--key", (dir_ / "key.pem").string(), "--version", "1", "--min", "4096", "--avg", "16384", "--max",
                                    "65536"});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    // The manifest id is the first 16 characters that release_builder prints. EXPECT does not stop
    // a failed build, and substr(0, 16) of empty output simply gives an empty id.
    return built.out.substr(0, 16);
  }

  // First member, so it is destroyed last; root_ and registry_ are initialised from it.
  testing_support::TempDir dir_{"orv-background-patch-real"};
  fs::path root_ = dir_ / "games" / "alpha";
  std::string a1_, c1_;
  std::optional<content_services::NginxServer> nginx_;
  registry_double::RegistryDouble registry_{dir_.path()};
  asio::io_context io_;
  // Must come after io_, whose executor it guards.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  runtime::BlockingPool pool_{8};
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::operations::patch::PatchContext context_;
};

TEST_F(BackgroundPatchRealPatcher, InstallsTheBackgroundModuleBesideTheForeground) {
  const Module a{kAId, "a", a1_, false}, c{kCId, "c", c1_, true};
  registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {a, c}, {{a, c}}, {{a, c}}, {nginx_->http_url("")}).dump());
  InstallMetadata m;
  m.product_id = uuid(kProduct);
  m.product_slug = "alpha";
  // Only module a is recorded as installed, so the foreground patch starts from a product that
  // does not yet know of c.
  m.modules = {{uuid(kAId), std::nullopt, InstalledModuleState::Active}};
  patch_road::write_install(state_->data_root, root_, m);
  auto done = patch_road::start_patch(io_.get_executor(), context_, uuid(kProduct), false);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The finished future alone is not taken as proof of the product's status, so the snapshot is
  // polled until it reads UpToDate.
  ASSERT_TRUE(patch_road::eventually([&] { return state_->patch_state->snapshot(uuid(kProduct).bytes).state == ProductStatus::UpToDate; }));
  // Shows that the foreground patch did not bring the file along; its presence later can then only
  // come from the background patch.
  ASSERT_FALSE(fs::exists(root_ / "Extra" / "voices.bin"));

  // One request spans both steps below: it is registered first, handed to the preparation, and
  // then passed to send_command with the prepared parameters.
  const auto request = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::BackgroundDownload,
                                                               uuid(kProduct).bytes);
  auto outcome = runtime::async::co_spawn(io_, bg::prepare_background_patch(context_, uuid(kProduct), false, request), asio::use_future).get();
  ASSERT_TRUE(outcome) << outcome.error().alternate();
  ASSERT_EQ(outcome->kind, bg::BackgroundPatchKind::Prepared);
  // The parameters are moved out of the outcome, so outcome->prepared->parameters must not be read
  // after this.
  auto patched = runtime::async::co_spawn(
                     io_, duskline::patcher_worker::send_command(state_->patcher_worker, std::move(outcome->prepared->parameters), request),
                     asio::use_future)
                     .get();
  ASSERT_TRUE(patched) << patched.error().alternate();

  EXPECT_EQ(testing_support::read_file(root_ / "Extra" / "voices.bin"), testing_support::read_file(dir_ / "extra" / "Extra" / "voices.bin"));
  EXPECT_EQ(testing_support::read_file(root_ / "Game" / "a.txt"), "a small game\n");
  EXPECT_EQ(testing_support::read_file(root_ / "Game" / "Data" / "b.bin"), std::string(120000, 'b'));
  // The background patch keeps a database of its own under the agent's data root, not in the
  // game's folder.
  EXPECT_TRUE(fs::exists(state_->data_root / "Metadata" / "alpha" / "alpha.background.db"));
}

}  // namespace background_patch_real_test
