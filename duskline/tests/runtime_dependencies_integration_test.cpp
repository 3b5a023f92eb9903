// Runtime dependencies before a patch, with the real patch state manager and
// registry client against the registry double, installers served by the
// fault server (the stand-in program's bytes) and started as processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/runtime_dependencies/installer_process.hpp"
#include "duskline/runtime_dependencies/preparation.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace runtime_dependencies_test {

namespace fs = std::filesystem;
namespace rd = duskline::runtime_dependencies;
using duskline::errors::ErrorCode;
using duskline::errors::error_code_for;
using duskline::patch_state::ProductStatus;
using nlohmann::json;
using namespace std::chrono_literals;

// The catalogue, the patch state entry and the calls under test all use this id. It is parsed and
// dereferenced without a check, so it has to stay a valid UUID text.
constexpr std::string_view kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Reads the whole file into memory and hashes it with the service's own sha256_hex, so the result
// has the same lower-case hex form as the digests that the service records.
std::string file_digest(const fs::path& path) {
  const auto bytes = testing_support::read_file(path);
  return rd::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Wires a complete service for one test. Its members are built top to bottom before the
// constructor body runs. Tests call serve() and publish_detail() first, then ensure(), and
// afterwards look at runs(), settings(), the server's hit counts and the patch state.
struct Fixture {
  Fixture() {
    // serve() copies into this folder, and copy_file does not create missing parents.
    fs::create_directories(content / "bundles");
    // The served installers are copies of one program, so a single digest is right for each of
    // them.
    installer_hash = file_digest(stand_in);
    ::setenv("STAND_IN_RECORD", record_path.c_str(), 1);
    service.data_root = dir / "data";
    service.patch_state = duskline::patch_state::PatchStateManager::create(nullptr);
    service.registry = duskline::registry_client::RegistryClient::create(registry.base_url(), slot, {},
                                                                          duskline::registry_client::RetryPolicy{5ms, 10ms, 1})
                           .value();
    // The client shares the slot by pointer, so a token written after its creation lands in the
    // same object. publish_detail() hands this slot on to the client that replaces it.
    slot->write("tok");
    service.pool = &pool;
    // The service gets a factory instead of a finished client. Counting its calls lets tests prove
    // that a preparation with nothing to fetch makes no client, and that retries share one.
    service.http = std::make_shared<const rd::InstallerHttp>([this] {
      ++clients_made;
      return rd::RuntimeDependencyService::build_http_client();
    });
    // Variables other than DUSKLINE_ELEVATION read as unset, as does that one while elevation is
    // empty. The lambda reads the field at call time, so a test may set it after construction.
    service.environment = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "DUSKLINE_ELEVATION" && elevation) return *elevation;
      return std::nullopt;
    };
  }
  // The variable belongs to the whole process. Left set, it would point later tests at the record
  // of a fixture that is gone.
  ~Fixture() { ::unsetenv("STAND_IN_RECORD"); }

  // An installer the fault server serves under /ok/<name>.
  void serve(const std::string& name) { fs::copy_file(stand_in, content / "bundles" / name, fs::copy_options::overwrite_existing); }

  // Keys in extra are merged over the defaults: {"args", ...} adds a field, while {"hash", wrong}
  // replaces the correct digest.
  json dependency(const std::string& id, const std::string& url, json extra = json::object()) const {
    json d = {{"id", id}, {"kind", "exe"}, {"version", "1.0"}, {"url", url}, {"hash", installer_hash}};
    d.update(extra);
    return d;
  }
  // Replaces the registry's catalogue with one product that has these dependencies. A non-zero
  // delay_ms holds back the answer to the product's detail request, which gives a test time to act
  // while that request is open.
  void publish_detail(const json& dependencies, int delay_ms = 0) {
    json detail = {{"product", {{"id", kProduct}, {"slug", "game"}, {"name", "Game"}, {"description", "D"},
                                {"product_profile", "Live"}, {"entry_point", "Game.exe"}}},
                   {"modules", json::array()},
                   {"dependencies", dependencies}};
    json catalogue = {{"products", json::array({{{"id", kProduct}, {"detail", detail}}})}};
    if (delay_ms) catalogue["routes"] = {{"/v1/products/" + std::string(kProduct), {{"delay_ms", delay_ms}}}};
    registry.catalogue(catalogue.dump());
    // A new detail must not be answered from the client's cache.
    service.registry = duskline::registry_client::RegistryClient::create(registry.base_url(), slot, {},
                                                                          duskline::registry_client::RetryPolicy{5ms, 10ms, 1})
                           .value();
  }

  // Makes sure the product has a patch state entry, then drives the coroutine on io and returns
  // its result. The call blocks, so a test that wants to observe a running installer needs a
  // second thread.
  duskline::errors::AgentResult<void> ensure(runtime::CancellationToken token = {}) {
    service.patch_state->ensure_entry(product(), ProductStatus::CheckingForUpdate, std::nullopt);
    return testing_support::run_awaitable(
        io, rd::ensure_product_dependencies(service, std::move(token), "game", *runtime::Uuid::parse(kProduct)));
  }

  // Patch state is keyed by the raw bytes of the UUID, the registry by its text.
  static duskline::patch_state::ProductId product() { return runtime::Uuid::parse(kProduct)->bytes; }
  // Installers are stored and started here. Tests fill the folder ahead of the call to imitate
  // what an earlier run left behind.
  fs::path workspace() const { return service.data_root / "Work" / "RuntimeDependencies" / "game"; }
  fs::path settings_path() const { return service.data_root / "Metadata" / "game" / "game.product_settings.json"; }
  // Needs an existing settings file with valid JSON. Tests that expect nothing to be recorded
  // check settings_path() instead.
  json settings() const { return json::parse(testing_support::read_file(settings_path()))["dependencies"]; }
  // The started program appends one JSON line per run to the record. No file means that nothing
  // was started, which gives an empty list and not an error.
  std::vector<json> runs() const {
    std::vector<json> out;
    if (!fs::exists(record_path)) return out;
    std::istringstream lines(testing_support::read_file(record_path));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  // Drops argv[0], the program itself, so that a test compares just the arguments passed to the
  // installer.
  static json args_of(const json& run) { return json(std::vector<json>(run["argv"].begin() + 1, run["argv"].end())); }

  boost::asio::io_context io;  // first: the pool's threads post to it until the pool ends
  // Has to stay above content, record_path, installers and registry, whose initialisers use it.
  // Destruction goes the other way round, so dir outlives both servers.
  testing_support::TempDir dir{"orv-runtime-deps"};
  fs::path content = dir / "content";
  fs::path record_path = dir / "record.jsonl";
  fs::path stand_in = testing_support::built_program("stand_in_program");
  std::string installer_hash;
  content_services::FaultServer installers{content, dir / "fault"};
  registry_double::RegistryDouble registry{dir.path()};
  std::shared_ptr<duskline::registry_client::RegistryTokenSlot> slot =
      std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  std::optional<std::string> elevation;
  // Atomic because the factory need not run on the test's own thread.
  std::atomic<int> clients_made{0};  // installer HTTP clients the service made
  runtime::BlockingPool pool{4};
  // Declared last and so destroyed first: it holds a plain pointer to pool, and its lambdas reach
  // elevation and clients_made through the fixture.
  rd::RuntimeDependencyService service;
};

// b.exe is deliberately not served and answers 404 in the first call. c.exe is served, so its
// absence from the results can come only from the stop at b.
TEST(RuntimeDependencies, InstallsInOrderStopsAtTheFirstFailureAndSkipsWhatIsRecorded) {
  Fixture f;
  f.serve("a.exe");
  f.serve("c.exe");
  f.publish_detail(json::array({f.dependency("a", f.installers.url("/ok/a.exe"), {{"args", {"/quiet", "/norestart"}}}),
                                f.dependency("b", f.installers.url("/ok/b.exe")),
                                f.dependency("c", f.installers.url("/ok/c.exe"))}));
  auto first = f.ensure();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "runtime dependency 'b' download returned HTTP status 404");
  EXPECT_EQ(error_code_for(first.error()), ErrorCode::DownloadFailed);
  // A failed preparation puts the status back to CheckingForUpdate and removes the progress it had
  // shown.
  const auto after = f.service.patch_state->snapshot(Fixture::product());
  EXPECT_EQ(after.state, ProductStatus::CheckingForUpdate);
  EXPECT_FALSE(after.progress);

  // Each success is saved at once and not at the end of the list, so a's record survives the
  // failure of b. The second call depends on this.
  const auto settings = f.settings();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings["a"], (json{{"hash", f.installer_hash}, {"phase", "Succeeded"}, {"version", "1.0"}}));
  auto runs = f.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Fixture::args_of(runs[0]), (json{"/quiet", "/norestart"}));
  // A process reports its working directory with symbolic links resolved, so the expected path is
  // made canonical too.
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), fs::canonical(f.workspace()));
  // The stored name joins id, version and the last part of the URL: "a", "1.0" and "a.exe" give
  // "a-1.0-a.exe". The file stays after the run.
  EXPECT_TRUE(fs::exists(f.workspace() / "a-1.0-a.exe"));
  EXPECT_EQ(f.installers.hits("/ok/a.exe"), 1);
  EXPECT_EQ(f.installers.hits("/ok/b.exe"), 1) << "a 404 is not tried again";
  EXPECT_FALSE(fs::exists(f.workspace() / "b-1.0-b.exe"));
  EXPECT_EQ(f.installers.hits("/ok/c.exe"), 0) << "nothing after the failure is attempted";
  // HEAD requests are counted apart from downloads. Sizes are asked for before the first download
  // starts, so even c, which is never reached, has one.
  EXPECT_EQ(f.installers.head_hits("/ok/c.exe"), 1) << "its size was probed during discovery";

  // With b in place: a is recorded and skipped, b and c run.
  f.serve("b.exe");
  // Opened after the first call, so the message counts below belong to the second call alone.
  runtime::log::CaptureScope capture;
  auto second = f.ensure();
  ASSERT_TRUE(second) << second.error().alternate();
  const auto skipped = capture.sink().find("runtime dependency already marked installed in product settings");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(f.installers.hits("/ok/a.exe"), 1);
  runs = f.runs();
  // One run from the first call plus b and c from the second; a was not started again.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(f.settings().size(), 3u);
  EXPECT_EQ(f.service.patch_state->snapshot(Fixture::product()).state, ProductStatus::CheckingForUpdate);
  EXPECT_EQ(capture.sink().find("runtime dependency installed successfully and saved to product settings").size(), 2u);
}

// Runs the preparation on a second thread with an installer that waits, and takes a snapshot of
// the patch state in the meantime.
TEST(RuntimeDependencies, ShowsInstallingDependenciesWithTheProbedTotalWhileAnInstallerRuns) {
  Fixture f;
  f.serve("a.exe");
  f.serve("c.exe");
  f.publish_detail(json::array({f.dependency("a", f.installers.url("/ok/a.exe"), {{"args", {"--hold"}}}),
                                f.dependency("c", f.installers.url("/no-length/c.exe"))}));
  const auto hold = f.dir / "hold";
  // Written before the start: the installer waits while this file exists, and removing it below
  // lets it finish.
  testing_support::write_file(hold, "");
  ::setenv("STAND_IN_HOLD", hold.c_str(), 1);
  // Filled by the runner thread and read only after join(), so it needs no lock.
  std::optional<duskline::errors::AgentResult<void>> outcome;
  std::thread runner([&] { outcome.emplace(f.ensure()); });
  // Bounds the wait in case the installer never starts. The loop then simply ends, and the
  // expectations on the snapshot report the failure.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (f.runs().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const auto state = f.service.patch_state->snapshot(Fixture::product());
  // The release and the join come before the first ASSERT. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable would terminate the process.
  fs::remove(hold);
  runner.join();
  ::unsetenv("STAND_IN_HOLD");
  EXPECT_EQ(state.state, ProductStatus::InstallingDependencies);
  ASSERT_TRUE(state.progress);
  const auto size = fs::file_size(f.stand_in);
  // a's HEAD gave its length, c's gave none.
  EXPECT_EQ(state.progress->total_bytes_to_download, size);
  EXPECT_EQ(state.progress->total_bytes_downloaded, size);
  // Two dependencies are worth 50 % each, and the download is the first half of that. With a
  // downloaded and its installer still running, the result is 25 %.
  EXPECT_DOUBLE_EQ(state.progress->overall_progress, 25);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(f.service.patch_state->snapshot(Fixture::product()).state, ProductStatus::CheckingForUpdate);
}

// The path makes the server break the first N bodies. One attempt plus three retries gives four
// requests: three breaks leave the fourth to succeed, four breaks use them all up. Both cases
// therefore end at 4 hits.
TEST(RuntimeDependencies, BrokenBodiesAreTriedAgainThreeTimes) {
  struct Case {
    int breaks;
    bool succeeds;
  };
  for (const auto c : {Case{3, true}, Case{4, false}}) {
    Fixture f;
    f.serve("r.exe");
    const auto path = "/reset-first/" + std::to_string(c.breaks) + "/r.exe";
    const auto url = f.installers.url(path);
    f.publish_detail(json::array({f.dependency("r", url)}));
    runtime::log::CaptureScope capture;
    auto done = f.ensure();
    EXPECT_EQ(f.installers.hits(path), 4);
    EXPECT_EQ(f.clients_made, 1) << "one client for the probe and every attempt";
    const auto retries = capture.sink().find("retrying runtime dependency download after transient failure");
    ASSERT_EQ(retries.size(), 3u);
    // The attempt number and the pause in milliseconds, which doubles each time. They are texts
    // because captured log fields hold text.
    const std::pair<const char*, const char*> expected[] = {{"1", "200"}, {"2", "400"}, {"3", "800"}};
    for (std::size_t i = 0; i < 3; ++i) {
      // Looked up by name, so the order in which the fields were logged does not matter.
      std::map<std::string, std::string> fields;
      for (const auto& field : retries[i].fields) fields[field.name] = field.value;
      EXPECT_EQ(fields["attempt"], expected[i].first);
      EXPECT_EQ(fields["retry_delay_ms"], expected[i].second);
    }
    if (c.succeeds) {
      ASSERT_TRUE(done) << done.error().alternate();
      EXPECT_EQ(f.runs().size(), 1u);
    } else {
      ASSERT_FALSE(done);
      // Once the retries are used up, the outermost text names the dependency and its URL; the
      // reading error lies below it in the chain. A 404 has its own text instead.
      EXPECT_EQ(done.error().to_string(), "downloading runtime dependency 'r' from " + url);
      EXPECT_EQ(error_code_for(done.error()), ErrorCode::DownloadFailed);
      EXPECT_TRUE(f.runs().empty());
      // Nothing may stay under the final name after a broken download, since a file there is what
      // the next call considers for reuse.
      EXPECT_FALSE(fs::exists(f.workspace() / "r-1.0-r.exe"));
      EXPECT_FALSE(fs::exists(f.settings_path()));
    }
  }
}

// Each failure has to yield its own code and text, record nothing as installed and return the
// status to CheckingForUpdate.
TEST(RuntimeDependencies, InstallerAndDigestFailures) {
  struct Case {
    const char* name;
    // Merged over the default dependency, so a case names only what differs.
    json extra;
    std::optional<std::string> elevation;
    ErrorCode code;
    std::string text;  // after "runtime dependency 'x' (exe) "
  };
  // As long as a real SHA-256 in hex, so the case is decided by comparing digests and not by a
  // malformed length.
  const std::string wrong(64, '0');
  const Case cases[] = {
      {"declined elevation", {{"elevate", true}}, "decline", ErrorCode::Cancelled,
       "install failed: runtime dependency installation was cancelled by the user"},
      // Exit codes on Linux are 8 bits: 194 plays the part of 3010.
      {"unexpected exit code", {{"args", {"--exit=194"}}}, std::nullopt, ErrorCode::InternalError,
       "install failed: runtime dependency installer exited with unexpected code 194"},
      {"digest mismatch", {{"hash", wrong}}, std::nullopt, ErrorCode::DownloadFailed, "hash mismatch: expected " + wrong + ", got "},
  };
  for (const auto& c : cases) {
    // A new fixture per case gives an empty workspace and no settings file, so no case can reuse
    // the installer or record of the one before.
    Fixture f;
    f.serve("x.exe");
    f.elevation = c.elevation;
    f.publish_detail(json::array({f.dependency("x", f.installers.url("/ok/x.exe"), c.extra)}));
    auto done = f.ensure();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(error_code_for(done.error()), c.code) << c.name;
    // Only the start is compared, because a digest mismatch goes on with the digest that was
    // actually found.
    EXPECT_TRUE(done.error().to_string().starts_with("runtime dependency 'x' (exe) " + c.text)) << done.error().to_string();
    EXPECT_FALSE(fs::exists(f.settings_path())) << c.name;
    EXPECT_EQ(f.service.patch_state->snapshot(Fixture::product()).state, ProductStatus::CheckingForUpdate);
  }
  // Accepted by its list, the same exit code succeeds; elevation accepted runs.
  Fixture f;
  f.serve("x.exe");
  f.elevation = "accept";
  f.publish_detail(json::array({f.dependency("x", f.installers.url("/ok/x.exe"),
                                             {{"args", {"--exit=194"}}, {"valid_exit_codes", {0, 194}}, {"elevate", true}})}));
  auto done = f.ensure();
  ASSERT_TRUE(done) << done.error().alternate();
  EXPECT_EQ(f.runs().size(), 1u);
}

// k.exe is not served, so a request for it could not succeed. The copy placed in the workspace is
// the only source of the installer.
TEST(RuntimeDependencies, ACachedInstallerIsReusedWithoutTheNetwork) {
  Fixture f;
  f.publish_detail(json::array({f.dependency("k", f.installers.url("/ok/k.exe"), {{"hash", "  " + [&] {
                                                 // Upper case and padded with spaces. sha256_mismatch
                                                 // compares exactly, so the cached file is accepted
                                                 // only if the expected hash is normalised first.
                                                 std::string upper = f.installer_hash;
                                                 for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
                                                 return upper;
                                               }() + " "}})}));
  fs::create_directories(f.workspace());
  fs::copy_file(f.stand_in, f.workspace() / "k-1.0-k.exe");
  // A partial download left beside a good installer must not keep it from being reused.
  testing_support::write_file(f.workspace() / "k-1.0-k.download", "stale");
  auto done = f.ensure();
  ASSERT_TRUE(done) << done.error().alternate();
  EXPECT_EQ(f.installers.hits("/ok/k.exe"), 0);
  EXPECT_EQ(f.installers.head_hits("/ok/k.exe"), 0);
  EXPECT_EQ(f.clients_made, 0) << "a cached installer needs no HTTP client";
  EXPECT_EQ(f.runs().size(), 1u);
  EXPECT_EQ(f.settings()["k"]["hash"], f.installer_hash) << "recorded trimmed and in lower case";
}

// A file under the final name whose digest is wrong is not an error: the installer is downloaded
// again and replaces it.
TEST(RuntimeDependencies, ADownloadReplacesStaleFilesAndKeepsNoTemporaryFile) {
  Fixture f;
  f.serve("setup");
  f.publish_detail(json::array({f.dependency("s", f.installers.url("/ok/setup"))}));
  fs::create_directories(f.workspace());
  testing_support::write_file(f.workspace() / "s-1.0-setup", "an older, broken installer");
  // The version's dot makes "0-setup" the extension the temporary name replaces.
  const auto temporary = rd::temporary_download_path(f.workspace() / "s-1.0-setup");
  EXPECT_EQ(temporary, f.workspace() / "s-1.download");
  // Placed exactly where this download writes. The correct digest below shows that the new bytes
  // were not appended to the old ones.
  testing_support::write_file(temporary, "a stale partial download");
  auto done = f.ensure();
  ASSERT_TRUE(done) << done.error().alternate();
  EXPECT_EQ(file_digest(f.workspace() / "s-1.0-setup"), f.installer_hash);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(f.installers.hits("/ok/setup"), 1);
}

// Covers both reasons for leaving a dependency out: "os" has no version, URL or hash and counts as
// externally managed, and "done" is already recorded with the same hash and version.
TEST(RuntimeDependencies, NothingPendingTouchesNothing) {
  Fixture f;
  f.publish_detail(json::array({json{{"id", "os"}, {"kind", "system"}, {"version", ""}, {"url", ""}, {"hash", ""}},
                                f.dependency("done", f.installers.url("/ok/done.exe"))}));
  fs::create_directories(f.settings_path().parent_path());
  // The phase is in lower case on purpose; it still counts as Succeeded.
  testing_support::write_file(f.settings_path(), json{{"dependencies", {{"done", {{"hash", f.installer_hash}, {"phase", "succeeded"}, {"version", "1.0"}}}}}}.dump());
  // The entry has to exist before its version is read. ensure() asks for it again, and the version
  // stays equal only if neither that nor the preparation publishes a change.
  f.service.patch_state->ensure_entry(Fixture::product(), ProductStatus::CheckingForUpdate, std::nullopt);
  const auto version = f.service.patch_state->channel(Fixture::product())->version();
  runtime::log::CaptureScope capture;
  auto done = f.ensure();
  ASSERT_TRUE(done) << done.error().alternate();
  EXPECT_EQ(f.service.patch_state->channel(Fixture::product())->version(), version);
  EXPECT_FALSE(fs::exists(f.workspace()));
  EXPECT_EQ(f.clients_made, 0) << "nothing to fetch, no HTTP client";
  EXPECT_TRUE(capture.sink().contains("skipping externally managed runtime dependency"));
  EXPECT_TRUE(capture.sink().contains("runtime dependency already marked installed in product settings"));
}

// A pause can show up in two ways, a fired token or a changed status. Either one alone has to stop
// the preparation before anything is downloaded.
TEST(RuntimeDependencies, APauseBeforeAdmissionInstallsNothing) {
  Fixture f;
  f.serve("a.exe");
  f.publish_detail(json::array({f.dependency("a", f.installers.url("/ok/a.exe"))}));
  // The token fired before the call.
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  auto done = f.ensure(cancelled);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "runtime dependency preparation was paused");
  EXPECT_EQ(error_code_for(done.error()), ErrorCode::Cancelled);
  // The status was changed by a pause through the API, the token not yet.
  f.service.patch_state->ensure_entry(Fixture::product(), ProductStatus::CheckingForUpdate, std::nullopt);
  f.service.patch_state->set_status(Fixture::product(), ProductStatus::Canceling);
  // Called directly and not through ensure(), which would first ask for an entry in
  // CheckingForUpdate.
  done = testing_support::run_awaitable(
      f.io, rd::ensure_product_dependencies(f.service, {}, "game", *runtime::Uuid::parse(kProduct)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "runtime dependency preparation was paused");
  // The status set by the pause is left alone and not put back to CheckingForUpdate as after other
  // failures.
  EXPECT_EQ(f.service.patch_state->snapshot(Fixture::product()).state, ProductStatus::Canceling);
  EXPECT_EQ(f.installers.hits("/ok/a.exe"), 0);
  EXPECT_TRUE(f.runs().empty());
}

// The detail is held back for 1500 ms and the token fires after about 200 ms, so the cancellation
// arrives while the request is still waiting.
TEST(RuntimeDependencies, APauseWhileTheDetailIsFetchedEndsTheDiscovery) {
  Fixture f;
  f.serve("a.exe");
  f.publish_detail(json::array({f.dependency("a", f.installers.url("/ok/a.exe"))}), 1500);
  runtime::CancellationToken token;
  // Captures a copy of the token. Copies share their state, so this cancel() reaches the one given
  // to ensure().
  std::thread pause([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  runtime::log::CaptureScope capture;
  auto done = f.ensure(token);
  pause.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "runtime dependency preparation was paused");
  EXPECT_EQ(error_code_for(done.error()), ErrorCode::Cancelled);
  EXPECT_TRUE(capture.sink().contains("cancelled runtime dependency discovery"));
  EXPECT_EQ(f.service.patch_state->snapshot(Fixture::product()).state, ProductStatus::CheckingForUpdate);
  EXPECT_EQ(f.installers.hits("/ok/a.exe"), 0);
  EXPECT_TRUE(f.runs().empty());
}

// A plain file with the workspace's name makes creating the folder fail.
TEST(RuntimeDependencies, AWorkspaceThatCannotBeCreated) {
  Fixture f;
  f.serve("a.exe");
  f.publish_detail(json::array({f.dependency("a", f.installers.url("/ok/a.exe"))}));
  fs::create_directories(f.workspace().parent_path());
  testing_support::write_file(f.workspace(), "a file where the folder belongs");
  auto done = f.ensure();
  ASSERT_FALSE(done);
  const auto chain = done.error().chain();
  // Two contexts and at least one underlying cause. The cause's text comes from the system and is
  // not compared.
  ASSERT_GE(chain.size(), 3u) << done.error().alternate();
  EXPECT_EQ(chain[0], "creating runtime dependency workspace for product 'game'");
  EXPECT_EQ(chain[1], "creating runtime dependency dir " + f.workspace().string());
  EXPECT_EQ(f.installers.hits("/ok/a.exe"), 0);
  EXPECT_EQ(f.service.patch_state->snapshot(Fixture::product()).state, ProductStatus::CheckingForUpdate);
}

// The start goes through the descriptor that was hashed: a file that
// differs from its digest starts nothing.
TEST(RuntimeDependencies, RunInstallerChecksTheDigestOfWhatItStarts) {
  testing_support::TempDir dir("orv-run-installer");
  const auto record = dir / "record.jsonl";
  ::setenv("STAND_IN_RECORD", record.c_str(), 1);
  const auto installer = dir / "setup.exe";
  fs::copy_file(testing_support::built_program("stand_in_program"), installer);
  rd::InstallerRun run;
  run.installer_path = installer;
  // Has the length of a digest but does not match the program, so the installer must be refused.
  run.expected_hash = std::string(64, 'a');
  auto refused = rd::run_installer(run);
  ASSERT_FALSE(refused);
  const auto* mismatch = std::get_if<rd::InstallerRunError::DigestMismatch>(&refused.error().value);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->actual, file_digest(installer));
  // The program writes its record when it runs, so a missing file proves that it was not started.
  EXPECT_FALSE(fs::exists(record));
  // The same run with the right digest now starts, which shows that the digest alone caused the
  // refusal.
  run.expected_hash = file_digest(installer);
  run.args = {"--exit=0"};
  EXPECT_TRUE(rd::run_installer(run));
  EXPECT_TRUE(fs::exists(record));
  ::unsetenv("STAND_IN_RECORD");
}

}  // namespace runtime_dependencies_test
