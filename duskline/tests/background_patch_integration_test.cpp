// The background patch's preparation against the registry double: its four
// outcomes, the background record it refreshes (written only on a change),
// the known paks it learns from cached manifests and the request record that
// keeps the foreground install untouched.

#include "duskline/operations/patch/background_patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "duskline/background_download/store.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "runtime/log.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace background_patch_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bg = duskline::operations::patch::background;
namespace store = duskline::background_download::store;
using bg::BackgroundPatchKind;
using duskline::background_download::BackgroundModuleRecord;
using duskline::background_download::BackgroundRecord;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using patch_road::Module;
using runtime::Uuid;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// The values are the module id, the slug, the manifest id as 16 hex digits and the background
// flag. C alone has the flag set, and it is the one module the prepared patch lists as a
// background module.
const Module kA{"aaaaaaaa-0000-4000-8000-000000000001", "a", "00000000000000A1", false};
const Module kB{"bbbbbbbb-0000-4000-8000-000000000002", "b", "00000000000000B1", false};
const Module kC{"cccccccc-0000-4000-8000-000000000003", "c", "00000000000000C1", true};

Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

// Renders the patterns as plain strings, so that the tests can compare whole lists, order
// included.
std::vector<std::string> texts(const std::vector<patcher::patch::updater::PatternEntry>& patterns) {
  return patcher::patch::updater::pattern_texts(patterns);
}

// Two contexts are in play: io_ runs on thread_ and serves the agent state, while io2_ is driven
// by the test's own thread for each call to prepare(). A call can thus block the test until its
// result is there without stopping the state's own work.
class BackgroundPatch : public ::testing::Test {
 protected:
  // The thread may start before io_ has any work, because work_ already exists and keeps run()
  // from returning. The state built next gets io_'s executor.
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.patcher = std::make_shared<patch_road::ScriptedPatcher>();
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    context_ = {state_, &pool_};
  }
  // The order matters. The context and the state go first, while io_ still runs; dropping work_
  // then lets run() return once nothing is pending. Joining before that reset would wait forever,
  // and a thread left unjoined would end the process in its destructor.
  void TearDown() override {
    context_ = {};
    state_.reset();
    work_.reset();
    thread_.join();
  }

  // A installed at `a_installed` (B cleanup-pending at a stale id, which
  // the foreground gate ignores); the registry resolves A at A1 and C at
  // `c_manifest`.
  void install(const std::string& a_installed = kA.manifest_id, const std::string& c_manifest = kC.manifest_id) {
    // A test may call this again to move the registry or the installed A to another id. After an
    // earlier prepare() it must then call invalidate_all() on the registry, or an answer from
    // before the change could still be used.
    Module c = kC;
    c.manifest_id = c_manifest;
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {kA, kB, kC}, {{kA, c}}, {{kA, c}}, {registry_.base_url() + "/content"}).dump());
    InstallMetadata m;
    m.product_id = uuid(kProduct);
    m.product_slug = "alpha";
    // C is left out of the install metadata on purpose: what is known of a background module is
    // kept in the background record, not here.
    m.modules = {{uuid(kA.id), a_installed, InstalledModuleState::Active},
                 {uuid(kB.id), "00000000000000B0", InstalledModuleState::CleanupPending}};
    patch_road::write_install(state_->data_root, root_, m);
  }
  // A cached manifest of `slug` listing `paths` (directories split at "/").
  void cache_manifest(const std::string& slug, const std::vector<std::string>& paths) {
    // Directories and files draw their ids from one counter that starts at 1; parent 0 stands for
    // the root. For "Game/Paks/X.PAK" as the first path, "Game/" becomes 1 under 0, "Game/Paks/"
    // becomes 2 under 1, and the file X.PAK becomes 3 in directory 2.
    patcher::patch::Manifest manifest;
    std::map<std::string, std::int64_t> dirs;
    std::int64_t next = 1;
    for (const auto& path : paths) {
      std::int64_t parent = 0;
      std::string prefix;
      std::size_t start = 0;
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        prefix += path.substr(start, slash - start) + "/";
        // The key is the whole prefix, not the last name, so equal names under different parents
        // stay apart. A prefix seen before keeps its id, and the counter moves on only when a
        // directory is really added.
        auto [it, added] = dirs.emplace(prefix, next);
        if (added) manifest.directories.push_back({next++, parent, path.substr(start, slash - start)});
        parent = it->second;
        start = slash + 1;
      }
      // What follows the last slash is the file name. A path without a slash, such as ".pak" or
      // one written with backslashes, skips the loop and lands in the root under its full text.
      patcher::patch::File f;
      f.id = next++;
      f.directory_id = parent;
      f.name = path.substr(start);
      manifest.files.push_back(f);
    }
    const auto bytes = manifest_writer::write_manifest(manifest);
    testing_support::write_file(store::cached_manifest_path(state_->data_root, "alpha", slug).value(),
                                std::string(bytes.begin(), bytes.end()));
  }
  void cache_both() {
    // The brackets would be a character class in a pattern, so the name must come out escaped. The
    // last two paths differ only in their separators and must yield a single exclusion.
    cache_manifest("a", {"Game/Content/a[1].pak", "Game/Binaries/game.bin", "Game\\Binaries\\game.bin"});
    // Only the first path counts as a pak, in spite of its upper case. A bare ".pak" has no stem,
    // and the third name is two characters in four bytes, as long as the extension itself, but is
    // no pak either.
    cache_manifest("c", {"Game/Paks/X.PAK", ".pak", "Game/Paks/\xC3\xA9\xC3\xA9", "Game/Paks/y.txt"});
  }
  fs::path record_file() const { return store::record_path(state_->data_root, "alpha").value(); }
  std::optional<BackgroundRecord> record() const { return store::load_file(platform::posix_file_system(), record_file()).value(); }
  void save_record(const BackgroundRecord& r) { ASSERT_TRUE(store::save_file(platform::posix_file_system(), record_file(), r)); }
  // Tells whether the record was replaced: a file put in its place has another inode. 0 means that
  // stat failed, so a caller should know that the record exists before it compares two values.
  ino_t record_inode() const {
    struct stat st {};
    return ::stat(record_file().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Each call registers a fresh request, so an earlier one cannot affect it. Whether the game runs
  // is the test's word; no process is started for it.
  duskline::errors::AgentResult<bg::BackgroundPatchOutcome> prepare(bool game_running) {
    auto request = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::BackgroundDownload,
                                                           uuid(kProduct).bytes);
    return testing_support::run_on(io2_, bg::prepare_background_patch(context_, uuid(kProduct), game_running, request));
  }

  // The declaration order carries weight: root_ and registry_ are initialised from dir_, and work_
  // from io_. Members are destroyed in reverse, so the directory outlives what was built on it.
  testing_support::TempDir dir_{"orv-background-patch"};
  fs::path root_ = dir_ / "games" / "alpha";
  registry_double::RegistryDouble registry_{dir_.path()};
  asio::io_context io_;
  asio::io_context io2_;  // where the test's own calls run
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  runtime::BlockingPool pool_{4};
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::operations::patch::PatchContext context_;
};

TEST_F(BackgroundPatch, PreparesABackgroundOnlyPatchAndWritesTheRecordOnce) {
  install();
  cache_both();
  auto outcome = prepare(false);
  ASSERT_TRUE(outcome) << outcome.error().alternate();
  ASSERT_EQ(outcome->kind, BackgroundPatchKind::Prepared);
  const auto& prepared = *outcome->prepared;
  EXPECT_EQ(prepared.product_slug, "alpha");
  ASSERT_EQ(prepared.background_modules.size(), 1u);
  EXPECT_EQ(prepared.background_modules[0].module_id, uuid(kC.id));

  const auto& p = prepared.parameters;
  EXPECT_EQ(p.release_location, "imported-manifest");
  EXPECT_EQ(p.install_root, root_.string());
  EXPECT_EQ(p.database_path, (state_->data_root / "Metadata" / "alpha" / "alpha.background.db").string());
  ASSERT_EQ(p.manifest_sources.size(), 1u);
  // The manifest id travels as hex text in the registry and the record but as a number here:
  // "00000000000000C1" becomes 0xC1.
  EXPECT_EQ(p.manifest_sources[0].manifest_id, 0xC1u);
  // No update patterns, since the game is not running; the next test shows the patterns that
  // appear when it is.
  EXPECT_TRUE(p.update_patterns.empty());
  EXPECT_EQ(texts(p.deletion_exceptions).back(), "Sound/**");
  // The foreground files are file exceptions, as literal names, once each.
  EXPECT_EQ(texts(p.unknown_exclusions), (std::vector<std::string>{"*.log", "*.ini", "*.txt", "*.md", "*.pdf",
                                                                    "Game/Content/a\\[1\\].pak", "Game/Binaries/game.bin"}));
  EXPECT_EQ(p.verifier_switches, (patcher::patch::updater::VerifierSwitches{1, 1, 1, 0}));
  EXPECT_TRUE(p.repair_before_update);
  EXPECT_TRUE(p.repair_switch);
  EXPECT_FALSE(p.no_automatic_repair);
  EXPECT_FALSE(p.finish_after_database_load);

  const auto r = record();
  ASSERT_TRUE(r);
  // The third value is the pinned manifest, the fourth the downloaded one. The latter stays empty
  // because preparing a patch downloads nothing yet.
  EXPECT_EQ(r->modules, (std::vector<BackgroundModuleRecord>{{uuid(kC.id), "c", kC.manifest_id, std::nullopt}}));
  // B is absent, as it is only waiting for cleanup. The paks below come from C's manifest alone:
  // A's "a[1].pak" is not among them.
  EXPECT_EQ(r->base_module_slugs, (std::set<std::string>{"a"}));
  EXPECT_EQ(r->known_paks, (std::set<std::string>{"Game/Paks/X.PAK"}));

  // Nothing changed: the second call leaves the file alone.
  const auto inode = record_inode();
  auto again = prepare(false);
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_EQ(again->kind, BackgroundPatchKind::Prepared);
  EXPECT_EQ(record_inode(), inode);
}

// The steps build on one another through the record file and the registry's catalogue, so their
// order cannot be changed freely.
TEST_F(BackgroundPatch, WhileTheGameRunsContainersWaitAndNewManifestsWaitForItsExit) {
  install();
  cache_both();
  // The record already names C at C1: the patch goes ahead, holding the
  // containers back.
  save_record({{{uuid(kC.id), "c", kC.manifest_id, std::nullopt}}, {}, {"a"}, std::nullopt});
  auto running = prepare(true);
  ASSERT_TRUE(running) << running.error().alternate();
  ASSERT_EQ(running->kind, BackgroundPatchKind::Prepared);
  const auto& p = running->prepared->parameters;
  EXPECT_EQ(texts(p.deletion_exceptions).back(), "**/*.pak");
  EXPECT_EQ(texts(p.update_patterns), (std::vector<std::string>{"**/*.ucas", "**/*.utoc"}));

  // C moved on to C2 while downloaded at C1: the record stays as it is.
  const BackgroundRecord old{{{uuid(kC.id), "c", kC.manifest_id, kC.manifest_id}}, {"Game/Paks/old.pak"}, {"a"}, std::nullopt};
  save_record(old);
  // Only the registry's choice for C changes, from C1 to C2. The cached manifest of C stays on
  // disk, which is why X.PAK can still be learned in the last step.
  install(kA.manifest_id, "00000000000000C2");
  state_->registry->invalidate_all();
  auto waiting = prepare(true);
  ASSERT_TRUE(waiting) << waiting.error().alternate();
  EXPECT_EQ(waiting->kind, BackgroundPatchKind::WaitingForGameExit);
  EXPECT_EQ(record(), old);

  // The game ended: C is pinned to C2, its downloaded C1 kept, paks added.
  auto after = prepare(false);
  ASSERT_TRUE(after) << after.error().alternate();
  EXPECT_EQ(after->kind, BackgroundPatchKind::Prepared);
  const auto r = record();
  ASSERT_TRUE(r);
  // The pin moves to C2 while the downloaded id stays at C1, so the two differ until a download of
  // C2 is recorded. The known paks are a union: old.pak from the saved record and X.PAK from the
  // cached manifest.
  EXPECT_EQ(r->modules, (std::vector<BackgroundModuleRecord>{{uuid(kC.id), "c", "00000000000000C2", kC.manifest_id}}));
  EXPECT_EQ(r->known_paks, (std::set<std::string>{"Game/Paks/X.PAK", "Game/Paks/old.pak"}));
}

TEST_F(BackgroundPatch, NothingToDoOrNotYet) {
  // The foreground is behind: nothing of the background is touched.
  install("00000000000000A0");
  cache_both();
  auto behind = prepare(false);
  ASSERT_TRUE(behind) << behind.error().alternate();
  // A is installed at A0 but resolved at A1. The check comes before any write, hence no record
  // file.
  EXPECT_EQ(behind->kind, BackgroundPatchKind::ForegroundNotCurrent);
  EXPECT_FALSE(fs::exists(record_file()));

  // Every module downloaded at its target.
  install();
  state_->registry->invalidate_all();
  // Pinned and downloaded are both C1, which is also what the registry resolves, so nothing is
  // left to fetch and the outcome carries no prepared patch.
  save_record({{{uuid(kC.id), "c", kC.manifest_id, kC.manifest_id}}, {}, {"a"}, std::nullopt});
  auto complete = prepare(false);
  ASSERT_TRUE(complete) << complete.error().alternate();
  EXPECT_EQ(complete->kind, BackgroundPatchKind::Complete);
  EXPECT_FALSE(complete->prepared);
}

TEST_F(BackgroundPatch, Failures) {
  // The capture has to be in place before the calls, as the warning about C's manifest is looked
  // up in it further down.
  runtime::log::CaptureScope capture;
  auto missing = prepare(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(duskline::errors::error_code_for(missing.error()), duskline::errors::ErrorCode::ProductNotInstalled);
  EXPECT_EQ(missing.error().alternate(), "install metadata missing for product " + kProduct);

  // A foreground module without its cached manifest; a background one that
  // cannot be read only warns.
  install();
  // C's manifest exists but is garbage, and A's was never written. The error must name A's path,
  // while C's trouble shows up in the log only.
  testing_support::write_file(store::cached_manifest_path(state_->data_root, "alpha", "c").value(), "not a manifest");
  auto no_base = prepare(false);
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().alternate(),
            "the base manifest cache " + store::cached_manifest_path(state_->data_root, "alpha", "a").value().string() + " is missing");
  EXPECT_FALSE(capture.sink().find("failed reading a cached background manifest").empty());

  // A paused request prepares nothing.
  auto request = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::BackgroundDownload,
                                                         uuid(kProduct).bytes);
  // The request is cancelled by kind and product before the preparation starts, so prepare(),
  // which registers its own, is not used. A's manifest is still missing here, yet the result is
  // Cancelled and not that error.
  state_->patcher_worker.cancel_request(duskline::patcher_worker::WorkerOperationKind::BackgroundDownload, uuid(kProduct).bytes);
  auto paused = testing_support::run_on(io2_, bg::prepare_background_patch(context_, uuid(kProduct), false, request));
  ASSERT_FALSE(paused);
  EXPECT_EQ(duskline::errors::error_code_for(paused.error()), duskline::errors::ErrorCode::Cancelled);
}

TEST(BackgroundRecordSelection, MatchesOnlyTheSameModulesAtTheSameIds) {
  const Uuid c = uuid(kC.id), d = uuid(kB.id);
  // An empty manifest means that the registry selects nothing for the module.
  auto resolved = [](Uuid id, std::optional<std::string> manifest) {
    duskline::registry_client::ResolvedModule m;
    m.module_id = id;
    m.manifest_id = std::move(manifest);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<BackgroundModuleRecord> record;
    std::vector<duskline::registry_client::ResolvedModule> modules;
    bool matches;
  };
  // A module without a selection counts as absent, so it matches an empty record but not one that
  // names it. Ids are compared as exact text, "C1" against "c1" being a mismatch, and an extra
  // module on either side breaks the match.
  const std::vector<Case> cases = {
      {"nothing on either side", {}, {resolved(c, std::nullopt)}, true},
      {"record without selection", {{c, "c", "C1", std::nullopt}}, {resolved(c, std::nullopt)}, false},
      {"same id", {{c, "c", "C1", std::nullopt}}, {resolved(c, "C1")}, true},
      {"other id", {{c, "c", "C1", std::nullopt}}, {resolved(c, "c1")}, false},
      {"extra record module", {{c, "c", "C1", std::nullopt}, {d, "d", "D1", std::nullopt}}, {resolved(c, "C1")}, false},
      {"module missing", {{c, "c", "C1", std::nullopt}}, {resolved(c, "C1"), resolved(d, "D1")}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(bg::record_matches_selection(k.record, k.modules), k.matches) << k.name;
}

}  // namespace background_patch_test
