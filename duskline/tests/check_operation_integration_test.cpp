// The check against the registry double with a patcher whose check
// outcomes are scripted and whose commands are recorded: the summary of an
// up-to-date install, a plan with the background modules' estimate added
// (served by the fault server), repair findings with their second pass,
// the overflow refusal, the time limit of the background estimate, and a
// product that is not installed.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "duskline/errors/classification.hpp"
#include "duskline/operations/patch/check.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "duskline/tests/support/recording_checker.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace check_operation_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace check = duskline::operations::patch::check;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using duskline::patcher_worker::CheckOutcome;
using duskline::patcher_worker::CheckParameters;
using patch_road::Module;
using runtime::Uuid;
using namespace std::chrono_literals;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const Module kA{"aaaaaaaa-0000-4000-8000-000000000001", "a", "00000000000000A1", false};

Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

using recording_checker::RecordingChecker;

// Builds the outcome of a check that found a plan and no repair. With `entries` the plan gets one
// empty file plan, which is enough for the check to count it as having work; the byte counts are
// set apart from that, so a test can have sizes without work.
CheckOutcome with_plan(std::uint64_t compressed, std::uint64_t uncompressed, bool entries, std::uint64_t id = 0x1F) {
  CheckOutcome o;
  o.manifest_id = id;
  o.plan.emplace();
  o.plan->download_compressed_bytes = compressed;
  o.plan->download_uncompressed_bytes = uncompressed;
  if (entries) o.plan->file_plans.emplace_back();
  return o;
}

// Each test installs the product, scripts what the patcher returns, runs the check and then
// compares both the summary and the parameters the patcher was called with. The state is built on
// `io_`, which two threads serve, while the check itself is run on `io2_`.
class CheckOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto der = key_.public_der();
    testing_support::write_file(dir_ / "pub.der", std::string(der.begin(), der.end()));
    fs::create_directories(dir_ / "content" / "manifests");
    // The threads can start before there is anything to do because `work_` keeps `run()` from
    // returning on an idle context.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.manifest_public_key = dir_ / "pub.der";
    options.patcher = checker_;
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    context_ = {state_, &pool_};
  }
  void TearDown() override {
    // The context holds a reference to the state, so it is emptied first. Only after the state is
    // gone is the work guard dropped, which lets `run()` return; joining before that would wait
    // forever, and leaving a thread unjoined would end the process when the vector is destroyed.
    context_ = {};
    state_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // A installed and current; C a background module at a served manifest of
  // two chunks (150 bytes compressed, 340 uncompressed), under `base`.
  void install(const std::string& base) {
    patcher::patch::Manifest m;
    m.bundles = {{0x10, 0, {{1, 100, 250}, {2, 50, 90}}}};
    // Signed with the key whose public half SetUp wrote to pub.der and named in the state's
    // options.
    const auto bytes = manifest_writer::write_manifest(m, {.signer = &key_});
    patcher::patch::PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(bytes), std::nullopt, 0);
    ASSERT_TRUE(reader.load());
    // The id is known only once the written bytes have been loaded. The same 16-digit text then
    // names the served file, goes into the catalogue as the module's manifest and forms the path
    // that `c_hits` counts.
    c_hex_ = fmt::format("{:016X}", reader.manifest_id());
    testing_support::write_file(dir_ / "content" / "manifests" / (c_hex_ + ".manifest"), std::string(bytes.begin(), bytes.end()));
    const Module c{"cccccccc-0000-4000-8000-000000000003", "c", c_hex_, true};
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {kA, c}, {{kA, c}}, {{kA, c}}, {base}).dump());
    InstallMetadata metadata;
    metadata.product_id = uuid(kProduct);
    metadata.product_slug = "alpha";
    // Only A is recorded as installed. C is in the catalogue but not here, so all of its chunks
    // count as new in the background estimate.
    metadata.modules = {{uuid(kA.id), kA.manifest_id, InstalledModuleState::Active}};
    metadata.deletion_exceptions = {"Mods"};
    patch_road::write_install(state_->data_root, root_, metadata);
  }
  duskline::errors::AgentResult<check::CheckSummary> run_check() {
    return testing_support::run_on(io2_, check::check(context_, uuid(kProduct)));
  }
  int c_hits() const { return faults_.hits("/ok/manifests/" + c_hex_ + ".manifest"); }

  // Declared first because `root_`, `registry_` and `faults_` are built from it; as the first
  // member it is also destroyed last, after the servers that use its folders.
  testing_support::TempDir dir_{"orv-check-operation"};
  fs::path root_ = dir_ / "games" / "alpha";
  manifest_writer::KeyPair key_ = manifest_writer::KeyPair::generate();
  registry_double::RegistryDouble registry_{dir_.path()};
  content_services::FaultServer faults_{dir_ / "content", dir_ / "faults"};
  std::shared_ptr<RecordingChecker> checker_ = std::make_shared<RecordingChecker>();
  asio::io_context io_;
  asio::io_context io2_;
  // Must come after `io_`, from which it is made.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  runtime::BlockingPool pool_{4};
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::operations::patch::PatchContext context_;
  std::string c_hex_;
};

TEST_F(CheckOperation, UpToDateAndPlannedChecks) {
  install(faults_.url("/ok"));
  // A plan without entries: its own estimate, no background estimate.
  checker_->script({[] { return with_plan(5, 6, false); }});
  auto current = run_check();
  ASSERT_TRUE(current) << current.error().alternate();
  // The plan's own 5 and 6 bytes are reported even though nothing is to be done; the missing
  // entries alone keep the fourth field false.
  EXPECT_EQ(*current, (check::CheckSummary{"000000000000001F", 5, 6, false, false}));
  EXPECT_EQ(c_hits(), 0);
  const auto checks = checker_->checks();
  ASSERT_EQ(checks.size(), 1u);
  const auto& p = checks[0];
  EXPECT_EQ(p.release_location, "");
  EXPECT_EQ(p.install_root, root_.string());
  EXPECT_EQ(p.database_path, (state_->data_root / "Metadata" / "alpha" / "alpha.db").string());
  ASSERT_EQ(p.manifest_sources.size(), 1u);
  // The hexadecimal text 00000000000000A1 from the install metadata arrives as a number. It is the
  // only source, as the background module is not part of this check.
  EXPECT_EQ(p.manifest_sources[0].manifest_id, 0xA1u);
  // The folder named in the deletion exceptions becomes a pattern for everything below it, placed
  // last in the list.
  EXPECT_EQ(patcher::patch::updater::pattern_texts(p.unknown_exclusions).back(), "Mods/**");
  EXPECT_EQ(p.verifier_switches, (patcher::patch::updater::VerifierSwitches{1, 1, 1, 0}));

  // A plan with work: the background module's new chunks are added.
  checker_->script({[] { return with_plan(1000, 2000, true); }});
  auto planned = run_check();
  ASSERT_TRUE(planned) << planned.error().alternate();
  // 1000 + 150 compressed and 2000 + 340 uncompressed: the scripted plan plus both chunks of C.
  EXPECT_EQ(*planned, (check::CheckSummary{"000000000000001F", 1150, 2340, true, false}));
  EXPECT_EQ(c_hits(), 1);

  // Exactly 2^63 compressed is refused, whatever the uncompressed size.
  checker_->script({[] { return with_plan(std::uint64_t{1} << 63, ~std::uint64_t{0}, true); }});
  // 2^63 is one more than a signed 64-bit integer can hold. The uncompressed size is out of that
  // range too, yet the error names the compressed one.
  auto overflow = run_check();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().alternate(), "download_estimate_compressed_bytes overflow");
}

// A repair carries no byte counts, so the check derives them: it asks the patcher again with no
// install folder, joins the chunks of that plan with those of the damaged files, and prices them
// from the target manifest.
TEST_F(CheckOperation, RepairFindingsRunASecondPassWithoutTheInstall) {
  install(faults_.url("/ok"));
  // The target: file 0 (chunks 7, 8) is missing, file 1 (chunk 9) is fine;
  // the second pass plans chunk 9 as well. A repair names no id: the
  // manifest's is reported.
  patcher::patch::Manifest target;
  target.files.resize(2);
  target.files[0].id = 1;
  target.files[0].name = "a.bin";
  target.files[0].chunk_ids = {7, 8};
  target.files[0].size = 60;
  target.files[1].id = 2;
  target.files[1].name = "b.bin";
  target.files[1].chunk_ids = {9};
  target.files[1].size = 2;
  target.bundles = {{0x20, 0, {{7, 10, 20}, {8, 30, 40}, {9, 1, 2}}}};
  const auto bytes = manifest_writer::write_manifest(target);
  auto reader = std::make_shared<patcher::patch::PatchManifestReader>(std::make_shared<const std::vector<std::uint8_t>>(bytes),
                                                                      std::nullopt, 0);
  auto loaded = reader->load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const std::shared_ptr<const patcher::patch::PatchManifestReader> manifest = reader;
  checker_->script({[manifest] {
                      CheckOutcome o;
                      o.repair.emplace();
                      o.repair->manifest = manifest;
                      // The verification names files by its own keys, which have to go through
                      // this index: 100 leads to position 0 in the manifest, that is a.bin with
                      // chunks 7 and 8. Neither the key nor the position is the file's id, which
                      // is 1.
                      o.repair->verification.manifest_index = {{100, 0}, {101, 1}};
                      o.repair->verification.missing_files = {100};
                      return o;
                    },
                    [] {
                      auto o = with_plan(999, 999, true);
                      // The 999 totals are there to be ignored. Only the chunk ids of the second
                      // plan count, and 9 is priced at 1 and 2 bytes by the manifest.
                      o.plan->download_chunk_ids = {9};
                      return o;
                    }});
  auto repaired = run_check();
  ASSERT_TRUE(repaired) << repaired.error().alternate();
  // Compressed: 10 + 30 for the missing file, 1 for chunk 9, 150 for the background module, 191 in
  // all. Uncompressed: 20 + 40 + 2 + 340 = 402. The last field marks the repair, and the fourth
  // stays false although the second pass had a plan with entries.
  EXPECT_EQ(*repaired, (check::CheckSummary{fmt::format("{:016X}", manifest->manifest_id()), 41 + 150, 62 + 340, false, true}));

  const auto checks = checker_->checks();
  ASSERT_EQ(checks.size(), 2u);
  const auto& second = checks[1];
  // From here on, everything tied to the files on disk is blank in the second pass: folder,
  // verifier setting, exceptions and exclusions. The manifest sources and the database path are
  // carried over from the first.
  EXPECT_EQ(second.install_root, "");
  EXPECT_EQ(second.verifier_setting, 0u);
  EXPECT_TRUE(second.deletion_exceptions.empty());
  EXPECT_TRUE(second.unknown_exclusions.empty());
  EXPECT_EQ(second.verifier_switches, (patcher::patch::updater::VerifierSwitches{1, 0, 0, 0}));
  EXPECT_EQ(second.manifest_sources.size(), checks[0].manifest_sources.size());
  EXPECT_EQ(second.database_path, checks[0].database_path);
}

TEST_F(CheckOperation, ASlowBackgroundEstimateIsLeftOut) {
  install(faults_.url("/slow-headers/5"));
  checker_->script({[] { return with_plan(1000, 2000, true); }});
  // Preparing and executing are called separately here because `execute_check` takes the time
  // limit as an argument, so the test can set 200 ms.
  auto parameters = testing_support::run_on(io2_, check::prepare_check_parameters(context_, uuid(kProduct), {}));
  ASSERT_TRUE(parameters) << parameters.error().alternate();
  // Passed by pointer to `execute_check`, so it has to live until that run has finished.
  const auto request = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::CheckBackground,
                                                               uuid(kProduct).bytes);
  const auto started = std::chrono::steady_clock::now();
  auto checked = testing_support::run_on(
      io2_, check::execute_check(context_, std::move(*parameters), uuid(kProduct), &request, duskline::patcher_worker::WorkerOperationOrigin::Background, 200ms));
  ASSERT_TRUE(checked) << checked.error().alternate();
  // The plan's own numbers come back without C's 150 and 340: running out of time drops the
  // background part and does not fail the check.
  EXPECT_EQ(checked->download_estimate_compressed_bytes, 1000u);
  EXPECT_EQ(checked->download_estimate_uncompressed_bytes, 2000u);
  // Far above the 200 ms limit to allow for a slow machine, but low enough to catch a check that
  // keeps waiting for the estimate.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(CheckOperation, NotInstalledFailsBeforeAskingTheRegistry) {
  auto missing = run_check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(duskline::errors::error_code_for(missing.error()), duskline::errors::ErrorCode::ProductNotInstalled);
  // No request reached the registry and the patcher was not asked either, so the missing install
  // is found from local data alone.
  EXPECT_EQ(registry_.requests(), "[]");
  EXPECT_TRUE(checker_->checks().empty());
}

}  // namespace check_operation_test
