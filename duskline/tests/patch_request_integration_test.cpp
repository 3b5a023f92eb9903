// The foreground patch request task against the registry double with a
// scripted patcher: the record the patcher receives, the state's road to
// up_to_date, the bookkeeping after the patch, and the failures a player
// sees (not installed, another product's patch, a path conflict) or does
// not see (a pause, a marker that cannot be written, a registry gone).

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/background_download/store.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/operations/import_manifest.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/log.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

#include <fmt/format.h>

#include "patcher/patch/manifest/reader.hpp"
#include "runtime/async/task.hpp"

namespace patch_request_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using duskline::errors::ErrorCode;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using duskline::patch_state::ProductStatus;
using patch_road::Module;
using runtime::Uuid;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kOther = "0a1b2c3d-4e5f-4a6b-8c7d-000000000002";
// The fields are id, slug, manifest id and whether the module is background. Manifest ids are
// sixteen hexadecimal digits, so A's text reaches the patcher as the number 0xA1.
const Module kA{"aaaaaaaa-0000-4000-8000-000000000001", "a", "00000000000000A1", false};
const Module kB{"bbbbbbbb-0000-4000-8000-000000000002", "b", "00000000000000B1", false};
const Module kC{"cccccccc-0000-4000-8000-000000000003", "c", "00000000000000C1", true};
// This module appears in the marker that install() writes but in no catalogue, which makes it the
// one the registry no longer offers.
const Module kGone{"dddddddd-0000-4000-8000-000000000004", "gone", "", false};

// A malformed text makes value() throw, so a mistyped constant fails the test at once.
Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

// Runs the real request task on two io threads, with the registry double answering over HTTP and a
// scripted patcher in place of the real one. A test calls install() first, starts a request, then
// reads the outcome from the product state, the marker on disk and the records the patcher kept.
class PatchRequestTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // With two threads a suspended task can resume on a different one than it left. The work guard
    // keeps run() from returning while nothing is queued yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    // The test and the agent share this patcher, so a test can script or hold it and later read
    // what it received.
    options.patcher = patcher_;
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    context_ = {state_, &pool_, &files_};
  }
  // A new agent state with a new patcher and no faults, for one more case.
  void fresh_agent() {
    // The context was built from the old state, so it is cleared before that state is released and
    // a new one opens the same data directory.
    context_ = {};
    state_.reset();
    // Faults stay in the list until they are cleared. One left from an earlier case would make the
    // next case's marker save fail as well.
    files_.clear();
    patcher_ = std::make_shared<patch_road::ScriptedPatcher>();
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.patcher = patcher_;
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    context_ = {state_, &pool_, &files_};
  }
  // The context and the state go before the threads stop. Resetting the work guard lets run()
  // return once the queue is empty; without it join() would wait forever, and a thread left
  // unjoined would terminate the process.
  void TearDown() override {
    context_ = {};
    state_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The product offers A and C (background); the marker lists A with an
  // old id, a module the registry no longer offers, and an exception.
  void install(std::vector<std::vector<Module>> resolves, std::vector<std::vector<Module>> states) {
    // The entries of resolves answer successive passes, so {A1}, {A2} gives the second pass a
    // newer A. A single entry in states serves the version check of each pass.
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {kA, kB, kC}, resolves, states, {registry_.base_url() + "/content"}).dump());
    InstallMetadata m;
    m.product_id = uuid(kProduct);
    m.product_slug = "alpha";
    // The old id A0 differs from every id the registry hands out, so a test can tell an untouched
    // marker from a saved one.
    m.modules = {{uuid(kA.id), "00000000000000A0", InstalledModuleState::Active},
                 {uuid(kGone.id), std::nullopt, InstalledModuleState::Active}};
    m.deletion_exceptions = {"\\Mods\\"};
    patch_road::write_install(state_->data_root, root_, m);
  }
  // Waits for the whole request, including chained passes. A failed patch does not show here: it
  // is published in the product state, which callers read through snapshot().
  void run_patch(bool repair = false, const std::string& product = kProduct) {
    auto done = patch_road::start_patch(io_.get_executor(), context_, uuid(product), repair);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  duskline::patch_state::ProductState snapshot(const std::string& product = kProduct) const {
    return state_->patch_state->snapshot(uuid(product).bytes);
  }
  // Reads through the plain file system and not through files_, so an injected fault cannot
  // disturb the check itself. The two value() calls unwrap the result and then the optional inside
  // it, and either one throws when empty.
  InstallMetadata marker() const {
    return duskline::install_metadata::load_install_metadata_file_blocking(platform::posix_file_system(),
                                                                           duskline::install_metadata::marker_path(root_))
        .value()
        .value();
  }

  // The order of the members matters: root_ and registry_ are initialised from dir_, and the
  // context points at files_ and pool_, which therefore come before it and outlive it.
  testing_support::TempDir dir_{"orv-patch-request"};
  fs::path root_ = dir_ / "games" / "alpha";
  registry_double::RegistryDouble registry_{dir_.path()};
  std::shared_ptr<patch_road::ScriptedPatcher> patcher_ = std::make_shared<patch_road::ScriptedPatcher>();
  platform::FaultInjectingFileSystem files_{platform::posix_file_system()};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  runtime::BlockingPool pool_{4};
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::operations::patch::PatchContext context_;
};

TEST_F(PatchRequestTask, PatchesRecordsAndEndsUpToDate) {
  install({{kA, kC}}, {{kA, kC}});
  {
    // The log has to exist before the request starts, or the first status, CheckingForUpdate,
    // could be missed.
    patch_road::StateLog log(*state_, uuid(kProduct));
    run_patch(true);
    // The last state may reach the log a little after the task's future is ready, so it is waited
    // for before the whole list is compared.
    ASSERT_TRUE(patch_road::eventually([&] { return !log.seen().empty() && log.seen().back().state == ProductStatus::UpToDate; }));
    // A repair was asked for, yet the road shows Updating and not Repairing: the repair is part of
    // the patch.
    EXPECT_EQ(log.statuses(), (std::vector<ProductStatus>{ProductStatus::CheckingForUpdate, ProductStatus::Updating, ProductStatus::UpToDate}));
  }
  const auto s = snapshot();
  EXPECT_EQ(s.state, ProductStatus::UpToDate);
  EXPECT_TRUE(s.game_ready);
  EXPECT_FALSE(s.error);

  // The record the patcher received: A's manifest, the exclusions, unknown
  // files kept for the background content, a full repair first.
  const auto patches = patcher_->patches();
  ASSERT_EQ(patches.size(), 1u);
  const auto& p = patches[0];
  EXPECT_EQ(p.release_location, "imported-manifest");
  EXPECT_EQ(p.install_root, root_.string());
  EXPECT_EQ(p.database_path, (state_->data_root / "Metadata" / "alpha" / "alpha.db").string());
  // Two modules were resolved but only A is a source. C is background content and goes into the
  // background record checked further down.
  ASSERT_EQ(p.manifest_sources.size(), 1u);
  EXPECT_EQ(p.manifest_sources[0].manifest_id, 0xA1u);
  EXPECT_EQ(p.manifest_sources[0].cache_path, (state_->data_root / "Metadata" / "alpha" / "Manifests" / "alpha.a.manifest").string());
  EXPECT_EQ(p.endpoint_groups, (duskline::operations::EndpointGroupMap{{0, {registry_.base_url() + "/content"}}}));
  EXPECT_EQ(p.deletion_exceptions.size(), 23u);
  std::vector<std::string> unknown;
  for (const auto& e : p.unknown_exclusions) unknown.push_back(e.pattern);
  // The last two patterns come from the marker's exception, one for the folder itself and one for
  // what lies below it. The others are not in the marker.
  EXPECT_EQ(unknown, (std::vector<std::string>{"*.log", "*.ini", "*.txt", "*.md", "*.pdf", "Mods", "Mods/**"}));
  EXPECT_EQ(p.verifier_switches, (patcher::patch::updater::VerifierSwitches{1, 1, 1, 0}));
  // The request's repair travels in this field alone; repair_switch stays off.
  EXPECT_TRUE(p.repair_before_update);
  EXPECT_FALSE(p.repair_switch || p.no_automatic_repair || p.finish_after_database_load);

  // The marker: A at its new id, the module no longer offered gone, the
  // exception kept. The background record pins C; the supervisor was woken.
  const auto m = marker();
  // C was resolved too, but a background module is not entered in the marker by this request.
  ASSERT_EQ(m.modules.size(), 1u);
  EXPECT_EQ(m.modules[0].module_id, uuid(kA.id));
  EXPECT_EQ(m.modules[0].manifest_id, kA.manifest_id);
  EXPECT_EQ(m.deletion_exceptions, std::vector<std::string>{"\\Mods\\"});
  auto record = duskline::background_download::store::load_file(
      platform::posix_file_system(), duskline::background_download::store::record_path(state_->data_root, "alpha").value());
  ASSERT_TRUE(record && *record);
  ASSERT_EQ((*record)->modules.size(), 1u);
  // The request only pins the manifest C should reach. The module's own manifest_id stays empty,
  // as nothing of it has been fetched.
  EXPECT_EQ((*record)->modules[0].pinned_manifest_id, kC.manifest_id);
  EXPECT_EQ((*record)->modules[0].manifest_id, std::nullopt);
  EXPECT_EQ((*record)->base_module_slugs, std::set<std::string>{"a"});
  // The permit is still there because nothing in this fixture takes it.
  EXPECT_TRUE(state_->background.wake.has_permit());
}

TEST_F(PatchRequestTask, ANewVersionAfterThePatchChainsAPassWithoutRepair) {
  Module a2 = kA;
  a2.manifest_id = "00000000000000A2";
  // The first pass patches A1, then the version check reports A2, so a second pass resolves again
  // and gets A2. Its own check finds A2 equal to what was patched, and the chain ends after two
  // passes.
  install({{kA, kC}, {a2, kC}}, {{a2, kC}});
  runtime::log::CaptureScope capture;
  run_patch(true);
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  EXPECT_EQ(capture.sink().find("new version detected after patch; chaining").size(), 1u);
  const auto patches = patcher_->patches();
  ASSERT_EQ(patches.size(), 2u);
  // The player's repair applies to the first pass only. The chained one is a plain update over
  // files that were just repaired.
  EXPECT_TRUE(patches[0].repair_before_update);
  EXPECT_FALSE(patches[1].repair_before_update);
  EXPECT_EQ(patches[1].manifest_sources.at(0).manifest_id, 0xA2u);
  EXPECT_EQ(marker().modules.at(0).manifest_id, a2.manifest_id);
}

TEST_F(PatchRequestTask, APauseWhileThePatchRunsEndsPausedWithoutError) {
  install({{kA, kC}}, {{kA, kC}});
  // The hold has to be set before the request starts, or the patch could be over before the pause
  // arrives. It covers one patch, so the second request below runs through.
  patcher_->hold_next();
  runtime::log::CaptureScope capture;
  auto done = patch_road::start_patch(io_.get_executor(), context_, uuid(kProduct), false);
  // Pausing only once the patcher is holding makes the pause hit a running patch and not the
  // preparation.
  ASSERT_TRUE(patch_road::eventually([&] { return patcher_->holding(); }));
  patch_road::pause_patch(*state_, uuid(kProduct));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(snapshot().state, ProductStatus::Paused);
  EXPECT_FALSE(snapshot().error);
  EXPECT_FALSE(capture.sink().find("foreground patch request paused").empty());
  EXPECT_TRUE(capture.sink().find("patch request failed: ").empty());
  // A pause is a cancellation and not a failure, so nothing in the whole run may be logged at
  // error level.
  for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, runtime::log::Level::Error) << e.message;
  // The marker keeps its old ids; a new request converges.
  EXPECT_EQ(marker().modules.at(0).manifest_id, "00000000000000A0");
  // The pause ended with the first request: a new one on the same agent state starts over and
  // finishes the update.
  run_patch();
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  EXPECT_EQ(marker().modules.at(0).manifest_id, kA.manifest_id);
}

// With the agent's own dependency step: a pause while the product detail is
// read for the dependencies ends the request paused, without an error and
// without a patch.
TEST_F(PatchRequestTask, APauseDuringTheDependencyStepEndsPaused) {
  install({{kA, kC}}, {{kA, kC}});
  auto catalogue = patch_road::catalogue(kProduct, "alpha", {kA, kC}, {{kA, kC}}, {{kA, kC}}, {registry_.base_url() + "/content"});
  // The product needs a dependency, so the dependency step has something to look up when it reads
  // the detail.
  catalogue["products"][0]["detail"]["dependencies"] = nlohmann::json::array(
      {{{"id", "vc"}, {"kind", "exe"}, {"version", "1"}, {"url", registry_.base_url() + "/vc.exe"}, {"hash", std::string(64, 'a')}}});
  // The detail answer takes three seconds, which leaves a window for the pause to fall into the
  // read.
  catalogue["routes"] = {{"/v1/products/" + kProduct, {{"delay_ms", 3000}}}};
  // Replaces the catalogue that install() registered; the marker install() wrote stays as it is.
  registry_.catalogue(catalogue.dump());
  runtime::log::CaptureScope capture;
  auto done = patch_road::start_patch(io_.get_executor(), context_, uuid(kProduct), false,
                                      duskline::api::handlers::patch_request::product_dependency_step());
  // The pause comes about 300 ms in, with some 2.7 seconds left before the detail would be
  // answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  patch_road::pause_patch(*state_, uuid(kProduct));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(snapshot().state, ProductStatus::Paused);
  EXPECT_FALSE(snapshot().error);
  EXPECT_TRUE(capture.sink().contains("cancelled runtime dependency discovery"));
  EXPECT_TRUE(capture.sink().contains("foreground patch request paused"));
  EXPECT_TRUE(patcher_->patches().empty());
}

TEST_F(PatchRequestTask, APauseBeforeTheTaskStartsPreparesNothing) {
  install({{kA, kC}}, {{kA, kC}});
  // The request is registered by hand, so that it can be marked as canceling before the task has
  // run a single step.
  auto request = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::Patch, uuid(kProduct).bytes);
  state_->patch_state->set_status(uuid(kProduct).bytes, ProductStatus::Canceling);
  duskline::api::handlers::patch_request::TaskInput input{std::move(request), context_, uuid(kProduct), false, patch_road::no_dependencies()};
  auto done = runtime::async::co_spawn(io_.get_executor(), duskline::api::handlers::patch_request::run(std::move(input)), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(snapshot().state, ProductStatus::Paused);
  // An empty request list shows that the cancellation is noticed before the first registry read,
  // not merely before the patch.
  EXPECT_EQ(registry_.requests(), "[]");
  EXPECT_TRUE(patcher_->patches().empty());
}

TEST_F(PatchRequestTask, FailuresThePlayerSees) {
  install({{kA, kB}}, {{kA, kB}});

  // Not installed.
  run_patch(false, kOther);
  auto s = snapshot(kOther);
  EXPECT_EQ(s.state, ProductStatus::OutOfDate);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, ErrorCode::ProductNotInstalled);
  EXPECT_EQ(s.error->message, "install metadata missing for product " + kOther);

  // Another product's patch holds the worker.
  patcher_->hold_next();
  // A foreground patch of the other product is queued directly on the worker, without the request
  // task, to keep the worker occupied.
  auto other = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::Patch, uuid(kOther).bytes);
  auto [tx, rx] = runtime::async::OneShot<duskline::patcher_worker::PatchReply>::make();
  ASSERT_TRUE(duskline::patcher_worker::run_unless_cancelled(
      other, state_->patcher_worker, duskline::patcher_worker::PatchCommand{{}, other.lifecycle(), std::move(tx)}));
  // Until the patcher holds, the worker might not be busy yet, and the next request could get in.
  ASSERT_TRUE(patch_road::eventually([&] { return patcher_->holding(); }));
  run_patch();
  s = snapshot();
  // The second request is neither queued nor allowed to displace the running patch. It fails at
  // once, and the product goes back to out of date.
  EXPECT_EQ(s.state, ProductStatus::OutOfDate);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, ErrorCode::PatcherBusy);
  EXPECT_EQ(s.error->message, "patcher is busy");
  patcher_->release();
  // The other patch must be finished before the teardown, so the worker's busy flag is awaited
  // after the release.
  ASSERT_TRUE(patch_road::eventually([&] { return !state_->patcher_worker.busy_flag(); }));

}

// A path conflict the patcher reports without context is attributed from
// the cached manifests of the modules of the failed pass.
TEST_F(PatchRequestTask, APathConflictNamesThePathAndItsModules) {
  std::vector<Module> modules;
  for (Module m : {kA, kB}) {
    patcher::patch::Manifest listing;
    // The file below sits in directory 1, so in both modules its full path is Data/x.pak.
    listing.directories = {{1, 0, "Data"}};
    patcher::patch::File file;
    file.id = 1;
    file.directory_id = 1;
    file.name = "x.pak";
    listing.files = {file};
    // The bundle id is the slug's first letter, 97 for a and 98 for b.
    listing.bundles = {{static_cast<std::int64_t>(m.slug[0]), 0, {}}};  // tells the two manifests apart
    auto bytes = manifest_writer::write_manifest(listing);
    patcher::patch::PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(bytes), std::nullopt, 0);
    ASSERT_TRUE(reader.load());
    // The id is read back from the written bytes and formatted like the registry's ids, so the
    // catalogue names the same manifest that lies in the cache.
    m.manifest_id = fmt::format("{:016X}", reader.manifest_id());
    testing_support::write_file(duskline::background_download::store::cached_manifest_path(state_->data_root, "alpha", m.slug).value(),
                                std::string(bytes.begin(), bytes.end()));
    modules.push_back(m);
  }
  // The catalogue can be set only now, because the manifest ids were not known before the loop.
  install({modules}, {modules});
  // The patcher's error carries only a sentence. The path and the module ids expected below have
  // to be found by comparing the cached listings.
  patcher_->script({[] { return std::unexpected(patcher::patch::PatcherError(patcher::patch::PatcherError::PathConflict{"two modules write Data/x.pak"})); }});
  run_patch();
  const auto s = snapshot();
  EXPECT_EQ(s.state, ProductStatus::OutOfDate);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, ErrorCode::PathConflict);
  ASSERT_TRUE(s.error->context);
  const auto* conflicts = std::get_if<duskline::errors::PathConflictContext>(&*s.error->context);
  ASSERT_NE(conflicts, nullptr);
  ASSERT_EQ(conflicts->conflicts.size(), 1u);
  EXPECT_EQ(conflicts->conflicts[0].path, "Data/x.pak");
  EXPECT_EQ(conflicts->conflicts[0].module_ids,
            (std::vector<std::array<std::uint8_t, 16>>{uuid(kA.id).bytes, uuid(kB.id).bytes}));
}

// Bookkeeping is best effort: a marker that cannot be written is logged,
// the patch still counts, and no second pass follows.
TEST_F(PatchRequestTask, AMarkerThatCannotBeWrittenIsLoggedThePatchCounts) {
  install({{kA, kC}}, {{kA, kC}});
  // Only the final rename fails. The new marker is written to a temporary file beside the old one,
  // so the old marker stays whole, still with A0.
  files_.add(platform::Fault::fail(platform::FaultOp::Rename, (root_ / ".tmp").string(), EROFS));  // the marker's replacement
  runtime::log::CaptureScope capture;
  run_patch();
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  bool logged = false;
  for (const auto& e : capture.sink().events())
    logged = logged || (e.level == runtime::log::Level::Error && e.message.starts_with("failed to save manifest IDs: writing install metadata "));
  EXPECT_TRUE(logged);
  EXPECT_EQ(patcher_->patches().size(), 1u);
  // The check compares the id that was patched, A1, with the registry's A1. Comparing the A0 still
  // on disk would start another pass.
  EXPECT_TRUE(capture.sink().find("new version detected after patch; chaining").empty());
  EXPECT_EQ(marker().modules.at(0).manifest_id, "00000000000000A0");
  // The background supervisor is not woken when the marker could not be saved, unlike after a
  // successful save.
  EXPECT_FALSE(state_->background.wake.has_permit());
}

// The version check's registry read travels while the marker is saved: a
// failed save is still logged, and the check still compares the ids the
// marker holds, or was meant to hold, with the registry's, whichever of the
// save and the read ends first.
TEST_F(PatchRequestTask, TheVersionCheckBesideTheMarkerSaveComparesTheNewIds) {
  Module a2 = kA;
  a2.manifest_id = "00000000000000A2";
  struct Case {
    const char* name;
    bool marker_fails;
    bool newer;      // the registry activated A2 while A1 was patched
    int read_delay;  // ms before the registry answers the read
    std::size_t passes;
  };
  // A newer version costs exactly one more pass: A1 is patched, the check reports A2, the second
  // pass patches A2 and its check agrees. A failed save alone adds none. The delays vary whether
  // the save or the read is likely to end first.
  const Case cases[] = {
      {"failed save, slow read", true, false, 150, 1},
      {"failed save, newer version", true, true, 0, 2},
      {"saved, newer version, slow read", false, true, 150, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_agent();
    install({{kA, kC}, {a2, kC}}, {{c.newer ? a2 : kA, kC}});
    auto catalogue = patch_road::catalogue(kProduct, "alpha", {kA, kB, kC}, {{kA, kC}, {a2, kC}}, {{c.newer ? a2 : kA, kC}},
                                           {registry_.base_url() + "/content"});
    catalogue["routes"] = {{"/v1/products/" + kProduct + "/manifest-state", {{"delay_ms", c.read_delay}}}};
    // This has to follow install(), which registers a catalogue without the delay.
    registry_.catalogue(catalogue.dump());
    if (c.marker_fails) files_.add(platform::Fault::fail(platform::FaultOp::Rename, (root_ / ".tmp").string(), EROFS));
    runtime::log::CaptureScope capture;
    run_patch();
    EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
    EXPECT_FALSE(snapshot().error);
    EXPECT_EQ(patcher_->patches().size(), c.passes);
    std::size_t failed_saves = 0;
    for (const auto& e : capture.sink().events())
      if (e.level == runtime::log::Level::Error && e.message.starts_with("failed to save manifest IDs: writing install metadata "))
        ++failed_saves;
    // The fault stays active for the whole case, so each pass tries its own save and logs its own
    // failure: two passes give two errors.
    EXPECT_EQ(failed_saves, c.marker_fails ? c.passes : 0u);
    EXPECT_EQ(capture.sink().find("new version detected after patch; chaining").size(), c.passes - 1);
    EXPECT_EQ(marker().modules.at(0).manifest_id, c.marker_fails ? "00000000000000A0" : (c.newer ? a2 : kA).manifest_id);
  }
}

// A pause while the version check waits for the registry: the marker was
// saved meanwhile and stays, the request ends paused without an error.
TEST_F(PatchRequestTask, APauseDuringTheVersionCheckEndsPausedWithTheMarkerSaved) {
  install({{kA, kC}}, {{kA, kC}});
  const std::string path = "/v1/products/" + kProduct + "/manifest-state";
  // The registry receives the read but does not answer it, so the version check stays open until
  // the pause.
  registry_.hold(path, true);
  runtime::log::CaptureScope capture;
  auto done = patch_road::start_patch(io_.get_executor(), context_, uuid(kProduct), false);
  // Both conditions have to hold while the answer is withheld. This shows that the save does not
  // wait for the registry.
  ASSERT_TRUE(patch_road::eventually([&] {
    return registry_.requests().find(path) != std::string::npos && marker().modules.at(0).manifest_id == kA.manifest_id;
  }));
  patch_road::pause_patch(*state_, uuid(kProduct));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The hold is lifted only after the task has ended, so the pause cannot have depended on an
  // answer.
  registry_.hold(path, false);
  EXPECT_EQ(snapshot().state, ProductStatus::Paused);
  EXPECT_FALSE(snapshot().error);
  for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, runtime::log::Level::Error) << e.message;
  EXPECT_EQ(marker().modules.at(0).manifest_id, kA.manifest_id);
  EXPECT_TRUE(state_->background.wake.has_permit());
}

TEST_F(PatchRequestTask, ARegistryGoneAfterThePatchCountsAsUpToDate) {
  auto catalogue = patch_road::catalogue(kProduct, "alpha", {kA, kC}, {{kA, kC}}, {{kA, kC}}, {registry_.base_url() + "/content"});
  // Only the version check's route fails. The resolve before the patch still works, so the request
  // gets as far as patching.
  catalogue["routes"] = {{"/v1/products/" + kProduct + "/manifest-state", {{"status", 500}, {"body", "{}"}}}};
  install({{kA, kC}}, {{kA, kC}});
  // Set after install(), whose own catalogue would otherwise replace the failing route.
  registry_.catalogue(catalogue.dump());
  run_patch();
  // A check that fails counts as no newer version found. The patch itself succeeded, so the player
  // sees no error.
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  EXPECT_EQ(patcher_->patches().size(), 1u);
}

// The spans an event sits in, outermost first, as "target::name".
std::vector<std::string> spans_of(const runtime::log::Event& e) {
  std::vector<std::string> out;
  for (const auto& s : e.spans) out.push_back(s.target + "::" + s.name);
  return out;
}

std::string span_field(const runtime::log::Event& e, const std::string& span, const std::string& field) {
  for (const auto& s : e.spans)
    if (s.name == span)
      for (const auto& f : s.fields)
        if (f.name == field) return f.value;
  return "<none>";
}

const std::string kTask = "duskline::api::handlers::patch_request::";
const std::string kRequestPrepare = "duskline::patcher_worker::request::prepare";

// The steps run in their spans, also after they resumed on another thread:
// the dependency step (here a stand-in that waits on a timer), the
// submission, the completion's version check and the chaining of a pass.
TEST_F(PatchRequestTask, EachStepRunsInItsSpans) {
  Module a2 = kA;
  a2.manifest_id = "00000000000000A2";
  install({{kA, kC}, {a2, kC}}, {{a2, kC}});
  runtime::log::CaptureScope capture;
  auto step = [](const duskline::operations::patch::PatchContext&, runtime::CancellationToken token, const std::string&,
                 const Uuid&) -> asio::awaitable<duskline::errors::AgentResult<void>> {
    // The short timer forces the coroutine to suspend, so it may resume on the other thread, where
    // its spans have to be in place again.
    co_await runtime::async::sleep_for(std::chrono::milliseconds(2), token);
    runtime::log::info("test", "dependency step");
    co_return duskline::errors::AgentResult<void>{};
  };
  auto done = patch_road::start_patch(io_.get_executor(), context_, uuid(kProduct), true, step);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(snapshot().state, ProductStatus::UpToDate);

  const auto steps = capture.sink().find("dependency step");
  // An ASSERT, because both entries are read by index below.
  ASSERT_EQ(steps.size(), 2u);  // one per pass
  for (const auto& e : steps) {
    EXPECT_EQ(spans_of(e), (std::vector<std::string>{kTask + "run", kTask + "prepare",
                                                     "duskline::runtime_dependencies::service::preparation::ensure_product_dependencies"}));
    EXPECT_EQ(span_field(e, "ensure_product_dependencies", "product_slug"), "alpha");
    EXPECT_EQ(span_field(e, "ensure_product_dependencies", "product_id"), kProduct);
    // The run span keeps the player's request for both passes. The prepare span holds the value of
    // its own pass, first true and then false.
    EXPECT_EQ(span_field(e, "run", "repair"), "true");
  }
  EXPECT_EQ(span_field(steps[0], "prepare", "repair"), "true");
  EXPECT_EQ(span_field(steps[1], "prepare", "repair"), "false");

  const auto queued = capture.sink().find("queued patcher command");
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& e : queued)
    EXPECT_EQ(spans_of(e), (std::vector<std::string>{kTask + "run", kTask + "apply",
                                                     "duskline::patcher_worker::patch_preemption::patch_with_request",
                                                     "duskline::patcher_worker::enqueue"}));

  std::size_t version_checks = 0;
  for (const auto& e : capture.sink().events()) {
    // Requiring both spans leaves out the registry reads of the preparation, which are not inside
    // complete.
    if (!e.in_span("complete") || !e.in_span("registry_request")) continue;
    ++version_checks;
    EXPECT_EQ(spans_of(e), (std::vector<std::string>{kTask + "run", kTask + "apply", kTask + "complete", kRequestPrepare,
                                                     "duskline::registry_client::registry_request"}));
  }
  EXPECT_EQ(version_checks, 2u);

  const auto chained = capture.sink().find("new version detected after patch; chaining");
  ASSERT_EQ(chained.size(), 1u);
  // The chaining is logged by run itself, after the spans of the finished pass have closed.
  EXPECT_EQ(spans_of(chained[0]), (std::vector<std::string>{kTask + "run"}));
}

// A failure is reported inside report_error, under apply when the patch
// itself failed.
TEST_F(PatchRequestTask, FailuresAreReportedInTheirSpans) {
  install({{kA}}, {{kA}});
  // The one scripted failure is used up by the first case. The second is refused as not installed
  // and never reaches the patcher.
  patcher_->script({[] { return std::unexpected(patcher::patch::PatcherError::invalid_state("broken")); }});
  struct Case {
    std::string product;
    std::vector<std::string> spans;
  };
  // The place of report_error tells where the request failed: under apply once the patch had been
  // submitted, directly under run when the preparation refused it.
  const Case cases[] = {
      {kProduct, {kTask + "run", kTask + "apply", kTask + "report_error"}},
      {kOther, {kTask + "run", kTask + "report_error"}},  // not installed
  };
  for (const auto& c : cases) {
    runtime::log::CaptureScope capture;
    run_patch(false, c.product);
    ASSERT_EQ(snapshot(c.product).state, ProductStatus::OutOfDate) << c.product;
    std::vector<runtime::log::Event> failed;
    for (const auto& e : capture.sink().events())
      if (e.message.starts_with("patch request failed: ")) failed.push_back(e);
    // One failure gives exactly one report. The ASSERT also protects the index below.
    ASSERT_EQ(failed.size(), 1u) << c.product;
    EXPECT_EQ(spans_of(failed[0]), c.spans) << c.product;
  }
}

}  // namespace patch_request_test
