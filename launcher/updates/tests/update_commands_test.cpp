// The self-update's rules over a scripted updater: the commands' policy,
// slot and log lines, the error kinds, and the agent stopped and brought back
// around the install on the scripted service environment.

#include "launcher/updates/update_commands.hpp"
#include "launcher/updates/update_manifest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "launcher/services/tests/support/scripted_environment.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace svc = launcher::services;
namespace up = launcher::updates;
using scripted_services::ScriptedEnvironment;

// What the updater answers, and how often it was asked. Untouched, a check finds nothing, a
// download gives three bytes and the install fails; a test changes only the step it is about.
struct UpdaterScript {
  std::expected<std::optional<up::Update>, std::string> check = std::optional<up::Update>();
  std::expected<std::vector<std::uint8_t>, up::DownloadFailure> download = std::vector<std::uint8_t>{1, 2, 3};
  std::expected<void, std::string> install = std::unexpected(std::string("cannot start the installer: Exec format error"));
  // Called inside install, to look at the runtime at that moment.
  std::function<void()> during_install;
  // Counted on entry to each call, so an attempt that fails counts too.
  int checks = 0;
  int downloads = 0;
  int installs = 0;
};

// Holds the script by shared pointer: a test can change the answers after the updater is made, and
// several updaters on one script add to the same counters.
class ScriptedUpdater final : public up::Updater {
 public:
  explicit ScriptedUpdater(std::shared_ptr<UpdaterScript> s) : s_(std::move(s)) {}
  std::expected<std::optional<up::Update>, std::string> check() override {
    ++s_->checks;
    return s_->check;
  }
  std::expected<std::vector<std::uint8_t>, up::DownloadFailure> download(const up::Update&, const up::DownloadProgress&) override {
    ++s_->downloads;
    return s_->download;
  }
  std::expected<void, std::string> install(const up::Update&, std::span<const std::uint8_t>) override {
    ++s_->installs;
    // Runs before the answer is given, while the caller is still waiting inside its install step.
    if (s_->during_install) s_->during_install();
    return s_->install;
  }

 private:
  std::shared_ptr<UpdaterScript> s_;
};

// The first version is the one offered, the second the one running, as the "version" and
// "currentVersion" of the check's answer show.
up::Update next_update() { return up::Update{"1.0.129", "1.0.128", "https://updates.test/setup", "c2ln"}; }

// Flattens a status to one string, so that a whole run of them can be compared as a list: the URL
// for Up, the error code for Error.
std::string status_text(const svc::RuntimeStatus& s) {
  switch (s.kind) {
    case svc::RuntimeStatus::Kind::Down:
      return "down";
    case svc::RuntimeStatus::Kind::Up:
      return "up " + s.api_base_url;
    case svc::RuntimeStatus::Kind::Error:
      return "error " + s.error_code;
  }
  // Reached only by a kind outside the cases above.
  return "";
}

// A service runtime over the scripted environment, whose clock moves only as far as run_until
// takes it. `io` is declared first because the environment is built on it, and so it is destroyed
// last.
class StopAndInstall : public ::testing::Test {
 public:
  boost::asio::io_context io;
  std::shared_ptr<ScriptedEnvironment> env = std::make_shared<ScriptedEnvironment>(io);
  svc::ServiceRuntime services{env};
  std::shared_ptr<UpdaterScript> script = std::make_shared<UpdaterScript>();
  ScriptedUpdater updater{script};
  std::vector<std::string> events;

  void SetUp() override {
    // Collects the statuses in the order they are reported. The listener captures the fixture
    // itself.
    services.set_status_listener([this](const svc::RuntimeStatus& s) { events.push_back(status_text(s)); });
  }
  void TearDown() override {
    (void)services.shutdown();
    // Goes on 10000 scripted seconds from now, so that work still waiting on the clock can end
    // before the members are destroyed.
    env->run_until(env->clock - env->start + 10000s);
  }

  // Drives one coroutine to its end on scripted time. The optional marks completion and spares T a
  // default constructor.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(work); }, boost::asio::detached);
    // The limit counts from the start of the script, so the time already spent is added: 40
    // seconds in, this runs until 1040 at most and stops as soon as there is a value.
    env->run_until(env->clock - env->start + 1000s, [&] { return out.has_value(); });
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  // Brings the agent up and waits for the answer, an error code when it fails.
  std::expected<std::string, std::string> ensure(bool restart = false) {
    return run(services.ensure_running(std::filesystem::path("/opt/l/duskline"), "/run/user/1", restart));
  }
  // `bytes` is a named local so that it stays alive while run() drives the coroutine.
  std::expected<void, std::string> install() {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    return run(up::install_stopping_services(services, updater, next_update(), bytes));
  }
};

// One row of the table: a starting state, the installer's scripted answer, and what must be true
// afterwards.
struct StopAndInstallCase {
  const char* name;
  // Brings the runtime into the state the install finds.
  std::function<void(StopAndInstall&)> before;
  // The answer of the installer alone; `result` is the answer of the whole operation, which can
  // differ when the stop or the recovery fails.
  std::expected<void, std::string> install;
  std::expected<void, std::string> result;
  // 0 where the operation gives up before it reaches the installer.
  int installs;
  // Launches added by the install, not the total. A declined launch counts as well.
  int launches_after;
  std::string state_after;
  std::vector<std::string> events_after;  // emitted from the install on
  // GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
  friend void PrintTo(const StopAndInstallCase& c, std::ostream* os) { *os << c.name; }
};

// Adds the parameter to the fixture without changing it, so plain TEST_F tests can use
// StopAndInstall too.
class StopAndInstallTable : public StopAndInstall, public ::testing::WithParamInterface<StopAndInstallCase> {};

TEST_P(StopAndInstallTable, StopsInstallsAndRestores) {
  const auto& c = GetParam();
  c.before(*this);
  script->install = c.install;
  // Taken after `before`, so launches made while setting up the state are left out of the
  // comparison below.
  const auto launches_before = env->launches.size();
  // At the moment of the install the agent has ended and nobody can start it.
  script->during_install = [this, launches_before] {
    // Holds for each row that gets as far as the installer, even one that began with an idle or
    // failed runtime.
    EXPECT_EQ(services.state_name(), "Suspended");
    // The operation holds the start lock throughout the install, so a try from here must come back
    // empty.
    EXPECT_FALSE(services.start_lock().try_lock().has_value());
    // The second bound keeps the index valid should there be fewer processes than launches.
    for (std::size_t i = 0; i < launches_before && i < env->processes.size(); ++i) EXPECT_TRUE(env->processes[i]->exited);
  };
  // Drops the statuses of the set-up, such as the first "up", leaving only those the install
  // causes.
  events.clear();
  EXPECT_EQ(install(), c.result);
  EXPECT_EQ(script->installs, c.installs);
  EXPECT_EQ(env->launches.size(), launches_before + static_cast<std::size_t>(c.launches_after));
  EXPECT_EQ(services.state_name(), c.state_after);
  EXPECT_EQ(events, c.events_after);
  EXPECT_TRUE(services.start_lock().try_lock().has_value());  // released on every way out
}

// The same text as the script's default install error; the rows and InstallFailures build their
// expected messages from it.
const std::string kExecError = "cannot start the installer: Exec format error";

// An empty {} in the install or result column means success. Only a runtime that was running gets
// its agent back after a failed install: the first row goes from one launch to two and reports
// "down", then "up", while failed and idle runtimes stay as they were with no launch. After a
// successful install the runtime stays Suspended and no status is reported.
INSTANTIATE_TEST_SUITE_P(
    Launcher, StopAndInstallTable,
    ::testing::Values(
        StopAndInstallCase{"running_installer_fails_agent_comes_back",
                           [](StopAndInstall& t) { ASSERT_TRUE(t.ensure()); }, std::unexpected(kExecError),
                           std::unexpected(kExecError), 1, 1, "Running", {"down", "up http://127.0.0.1:40001"}},
        StopAndInstallCase{"running_installer_fails_agent_does_not_come_back",
                           [](StopAndInstall& t) {
                             ASSERT_TRUE(t.ensure());
                             // Launch 0 was made by ensure() above, so number 1 is the attempt to
                             // bring the agent back. Its failure is appended to the installer's
                             // error rather than replacing it, and the only status reported is the
                             // error.
                             t.env->launch_error = [](int n) {
                               return n == 1 ? std::optional<std::string>("elevation_declined") : std::nullopt;
                             };
                           },
                           std::unexpected(kExecError),
                           std::unexpected(kExecError + "; service recovery failed: elevation_declined"), 1, 1, "Failed",
                           {"error elevation_declined"}},
        StopAndInstallCase{"failed_stays_failed_without_a_start",
                           [](StopAndInstall& t) {
                             t.env->url_after = 5s;
                             // Ends the newest process during its health check, which makes
                             // ensure() fail with "crashed". The raw pointer is deliberate: the
                             // environment stores this function, and a shared pointer in it would
                             // keep the environment alive for good.
                             t.env->health = [e = t.env.get()](const std::string&) {
                               e->processes.back()->exited = true;
                               return false;
                             };
                             ASSERT_EQ(t.ensure().error(), "crashed");
                           },
                           std::unexpected(kExecError), std::unexpected(kExecError), 1, 0, "Failed", {}},
        StopAndInstallCase{"idle_stays_idle", [](StopAndInstall&) {}, std::unexpected(kExecError),
                           std::unexpected(kExecError), 1, 0, "Idle", {}},
        StopAndInstallCase{"guard_cannot_be_stopped",
                           [](StopAndInstall& t) {
                             ASSERT_TRUE(t.ensure());
                             // Scripted after the start, so it meets the stop made for the
                             // install. The installer would have succeeded, but it is never
                             // called: the stop's error is the result and the runtime ends in
                             // ShutDownStopFailed.
                             t.env->processes[0]->stop_results.push_back(std::unexpected(std::string("process_stop_failed")));
                           },
                           {}, std::unexpected(std::string("process_stop_failed")), 0, 0, "ShutDownStopFailed", {}},
        StopAndInstallCase{"shutting_down", [](StopAndInstall& t) { ASSERT_TRUE(t.services.shutdown()); }, {},
                           std::unexpected(std::string("stopped")), 0, 0, "ShutDown", {}},
        StopAndInstallCase{"installer_started", [](StopAndInstall& t) { ASSERT_TRUE(t.ensure()); }, {}, {}, 1, 0,
                           "Suspended", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Being Running again is not enough: the agent brought back after a failed install must also be
// replaced when it dies.
TEST_F(StopAndInstall, TheRestoredAgentIsSupervisedAgain) {
  ASSERT_TRUE(ensure());
  ASSERT_EQ(install().error(), kExecError);
  ASSERT_EQ(services.state_name(), "Running");
  // The new run dies: supervision notices and starts a third agent.
  env->processes[1]->exited = true;
  // 13 + 9 + 2 = 24 seconds of scripted time from now.
  env->run_until(env->clock - env->start + 13s + 3s * 3 + 2s);
  // The first start, the recovery after the failed install, and the replacement for the agent that
  // died.
  EXPECT_EQ(env->launches.size(), 3u);
}

// The commands, over an idle runtime (no agent involved unless installing).
class UpdateCommands : public ::testing::Test {
 protected:
  // Declared first, so the folder outlives the members that were given paths in it.
  testing_support::TempDir dir{"orv-update-commands"};
  launcher::Environment environment{
      [root = dir.path()](std::string_view name) -> std::optional<std::string> {
        // The only variable that is set. Other lookups through this environment answer nothing, so
        // the machine's own settings do not reach the test.
        if (name == "LOCALAPPDATA") return (root / "local").string();
        return std::nullopt;
      },
      dir.path()};
  launcher::desktop_log::DesktopLog log{environment};
  launcher::migration::Verification verification;
  boost::asio::io_context io;
  std::shared_ptr<ScriptedEnvironment> env = std::make_shared<ScriptedEnvironment>(io);
  svc::ServiceRuntime services{env};
  runtime::BlockingPool pool{1};
  up::PendingUpdate pending;
  std::shared_ptr<UpdaterScript> script = std::make_shared<UpdaterScript>();
  int restarts = 0;
  // Not const: a test may change it before it builds a context.
  std::string endpoint = "https://updates.test/launcher/latest.json";
  // The endpoint of each updater made, in order. Empty means that a command stopped before it made
  // one.
  std::vector<std::string> made_for;

  // Built anew for each command, yet all contexts share the fixture's slot, log and runtime; that
  // is how an install finds what an earlier check left. Without `v` the default verification
  // applies, which leaves updates on.
  up::UpdateContext context(launcher::distribution::Distribution distribution =
                                launcher::distribution::Distribution::Standalone,
                            const launcher::migration::Verification* v = nullptr) {
    return up::UpdateContext{
        .verification = v ? *v : verification,
        .distribution = distribution,
        .log = log,
        .endpoint = endpoint,
        .make_updater = [this](const std::string& e) -> std::expected<std::shared_ptr<up::Updater>, std::string> {
          made_for.push_back(e);
          // A new updater for each check, on the one script, so the counters run on across them.
          return std::make_shared<ScriptedUpdater>(script);
        },
        .pending = pending,
        .services = services,
        .pool = pool,
        .restart = [this] { ++restarts; },
    };
  }
  // Unlike StopAndInstall's run(), this one waits in real time, because work handed to the pool
  // finishes on another thread.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
      // run_for leaves the context stopped when it runs out of handlers, as it may while the pool
      // is still busy; without restart() the next round would return at once and never take up the
      // result.
      io.restart();
      io.run_for(5ms);
    }
    // Rethrows an exception that left the coroutine.
    return future.get();
  }
  // The log without its time stamps. No log file gives an empty list, which the tests read as
  // nothing logged.
  std::vector<std::string> log_lines() {
    auto path = log.path();
    if (!path || !std::filesystem::exists(*path)) return {};
    std::vector<std::string> out;
    std::istringstream in(testing_support::read_file(*path));
    // Cuts after the first "] ", the one that ends the stamp; the "[updater]" that follows is
    // kept.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }
};

TEST_F(UpdateCommands, CheckAnswersWithTheStatusAndKeepsWhatItFound) {
  script->check = std::optional<up::Update>(next_update());
  auto status = run(up::check_update(context()));
  ASSERT_TRUE(status) << status.error();
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(status->dump(), R"({"status":"available","version":"1.0.129","currentVersion":"1.0.128"})");
  EXPECT_EQ(made_for, (std::vector<std::string>{endpoint}));
  EXPECT_FALSE(pending.empty());

  // A failing check keeps the earlier update; one that finds nothing empties the slot.
  script->check = std::unexpected(std::string("the update host answered status 500"));
  EXPECT_EQ(run(up::check_update(context())).error(), "the update host answered status 500");
  EXPECT_FALSE(pending.empty());
  script->check = std::optional<up::Update>();
  EXPECT_EQ(run(up::check_update(context()))->dump(), R"({"status":"not_available"})");
  EXPECT_TRUE(pending.empty());
  // Two lines for each of the three checks: the endpoint before the answer is known, then the
  // outcome.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[updater] checking endpoint " + endpoint,
                             "[updater] update available: current=1.0.128 next=1.0.129",
                             "[updater] checking endpoint " + endpoint,
                             "[updater] update check failed: the update host answered status 500",
                             "[updater] checking endpoint " + endpoint,
                             "[updater] no update available",
                         }));
}

// The scheme is tested before an updater is made, so nothing is asked of the address.
TEST_F(UpdateCommands, AnEndpointThatIsNotHttpsFailsTheCheck) {
  endpoint = "http://updates.test/latest.json";
  EXPECT_EQ(run(up::check_update(context())).error(), "the update endpoint http://updates.test/latest.json is not an https URL");
  EXPECT_TRUE(made_for.empty());
}

TEST_F(UpdateCommands, UpdatesAreOffInAVerificationRunAndForVeyra) {
  std::vector<std::string> args{"--migration-verify", "0f8fad5b-d9cb-469f-a165-70867728950e", "--migration-result",
                                "/tmp/u/orvalinde-migration-0f8fad5b-d9cb-469f-a165-70867728950e/result.txt"};
  // Parses real arguments to get an active verification; the callback stands for a step that
  // succeeds.
  auto active = launcher::migration::Verification::from_args(
      args, "/tmp/u", platform::paths::Flavour::Posix,
      [](const std::string&, const std::string&) { return std::expected<void, std::string>(); });
  ASSERT_TRUE(active);
  const auto veyra = launcher::distribution::Distribution::Veyra;
  // Filled by hand, since a check that is switched off could not do it.
  pending.replace(up::FoundUpdate{next_update(), std::make_shared<ScriptedUpdater>(script)});
  // Both reasons apply in this call and the verification wins. The install below keeps the same
  // order, and the calls without it show the distribution's own refusal.
  EXPECT_EQ(run(up::check_update(context(veyra, &*active)))->dump(),
            R"({"status":"disabled","reason":"migration_verification"})");
  EXPECT_EQ(run(up::check_update(context(veyra)))->dump(), R"({"status":"disabled","reason":"veyra"})");
  EXPECT_EQ(run(up::install_update(context(veyra, &*active))).error(), "migration_in_progress");
  EXPECT_EQ(run(up::install_update(context(veyra))).error(), "veyra_installs_updates");
  EXPECT_FALSE(pending.empty());  // the slot is not touched
  EXPECT_EQ(script->checks, 0);
  EXPECT_TRUE(log_lines().empty());
}

// One failing step of an install, with the full message the page gets.
struct InstallCase {
  const char* name;
  // Changes the default script; the check's answer is set after it, in the test body.
  std::function<void(UpdaterScript&)> script;
  std::string error;
  // 1 only where the download went through and the installer itself failed.
  int installs;
  friend void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }
};

class InstallFailures : public UpdateCommands, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallFailures, NameTheStepAndEmptyTheSlot) {
  GetParam().script(*script);
  script->check = std::optional<up::Update>(next_update());
  // Fills the slot; without it the install would end at "nothing pending" and never reach the step
  // under test.
  ASSERT_TRUE(run(up::check_update(context())));
  EXPECT_EQ(run(up::install_update(context())).error(), GetParam().error);
  EXPECT_EQ(script->installs, GetParam().installs);
  // Still the last line after each of the failures: the reason is in the command's answer and adds
  // no line of its own.
  EXPECT_EQ(log_lines().back(), "[updater] installing update version 1.0.129");
  // Another install needs another successful check.
  EXPECT_EQ(run(up::install_update(context())).error(), up::kNoPendingUpdate);
}

// The last row leaves the script as it is, because its install fails by default.
INSTANTIATE_TEST_SUITE_P(
    Launcher, InstallFailures,
    ::testing::Values(
        InstallCase{"signature",
                    [](UpdaterScript& s) {
                      // The flag picks the wording: true gives the signature message, false in the
                      // next row the download one.
                      s.download = std::unexpected(up::DownloadFailure{true, "the signature does not match the file"});
                    },
                    "Update signature verification failed: the signature does not match the file", 0},
        InstallCase{"download",
                    [](UpdaterScript& s) { s.download = std::unexpected(up::DownloadFailure{false, "status 404"}); },
                    "Update download failed: status 404", 0},
        InstallCase{"installer", [](UpdaterScript&) {}, "Update installation failed: " + kExecError, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The slot is empty in two ways, before a first check and after one that found nothing, and both
// give the same answer without a download.
TEST_F(UpdateCommands, InstallWithoutACheckHasNothingPending) {
  EXPECT_EQ(run(up::install_update(context())).error(), "No update is pending for install");
  script->check = std::optional<up::Update>();
  ASSERT_TRUE(run(up::check_update(context())));
  EXPECT_EQ(run(up::install_update(context())).error(), "No update is pending for install");
  EXPECT_EQ(script->downloads, 0);
}

// The check still works on a runtime that has shut down. The install is refused with the runtime's
// "stopped" behind the usual prefix, and the installer is not called.
TEST_F(UpdateCommands, AShutDownRuntimeRefusesTheInstall) {
  ASSERT_TRUE(services.shutdown());
  script->check = std::optional<up::Update>(next_update());
  ASSERT_TRUE(run(up::check_update(context())));
  EXPECT_EQ(run(up::install_update(context())).error(), "Update installation failed: stopped");
  EXPECT_EQ(script->installs, 0);
}

TEST_F(UpdateCommands, AnInstallThatReturnsRestartsTheLauncher) {
  script->check = std::optional<up::Update>(next_update());
  // An empty expected: the installer started.
  script->install = {};
  ASSERT_TRUE(run(up::check_update(context())));
  EXPECT_TRUE(run(up::install_update(context())));
  // Counted by the context's restart callback, so the test process itself goes on.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(log_lines().back(), "[updater] update installed; restarting app");
  // A successful install empties the slot just as a failed one does.
  EXPECT_TRUE(pending.empty());
}

}  // namespace
