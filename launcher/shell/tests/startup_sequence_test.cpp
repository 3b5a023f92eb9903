/*
 * Runs the whole startup sequence against recorded windows and a scripted updater, from the splash
 * through the update check and the prestart to the main window taking over. The tests play the
 * part of the pages by sending splash_ready, signal_ready, splash_retry or splash_quit, or by
 * staying silent so that the time limits decide. The sequence runs on other threads, so each of
 * its tests sets timings and updater before startup::start and then waits for an action or log
 * line before comparing. The prestart fails in these runs because ScriptedAgent declines the
 * launch, and its log line marks that step as finished. The last tests check the GPU rule, the
 * retry signal and the percentage on their own.
 */
#include "launcher/shell/startup/startup_sequence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/shell/tests/support/shell_fixture.hpp"

namespace launcher::shell {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using test::ShellFixture;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

// Flattens the splash events into one list so that the order of texts and percentages can be
// compared together. Error payloads become a fixed marker and other events are skipped.
std::vector<std::string> splash_states(const test::RecordingHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events()) {
    if (e.event == "splash:state") out.push_back(e.payload.get<std::string>());
    if (e.event == "splash:progress") out.push_back(std::to_string(e.payload.get<int>()) + "%");
    if (e.event == "splash:error") out.push_back("<error>");
  }
  return out;
}

// Call it before startup::start, since it writes the timings without a lock. The short defaults
// let both limits run out quickly; tests that send the signals themselves pass 3000 and 60000 so
// that neither limit steps in.
void fast(ShellFixture& f, int splash_ms = 50, int watchdog_ms = 150) {
  f.app().timings.splash_wait = std::chrono::milliseconds(splash_ms);
  f.app().timings.renderer_watchdog = std::chrono::milliseconds(watchdog_ms);
}

TEST(StartupSequence, SilentPagesStillEndWithTheMainWindowShown) {
  ShellFixture f;
  fast(f);
  startup::start(f.app());
  ASSERT_TRUE(f.wait_for([&] { return contains(f.host().actions(), "destroy splash"); })) << f.log_lines().size();
  // Neither page signals, so the splash wait runs out first and the watchdog last. The failed
  // prestart between them is logged but does not stop the start.
  EXPECT_THAT(f.log_lines(), ElementsAre("[startup] Splash did not signal ready within 50ms; continuing startup.",
                                         "[startup] Duskline prestart failed: elevation_declined",
                                         "[startup] Renderer did not signal app:ready within 150ms; showing main "
                                         "window anyway."));
  const auto actions = f.host().actions();
  // The splash is made hidden, gets its version, then shows; main shows and takes focus before the splash goes.
  const auto at = [&](const std::string& a) { return std::ranges::find(actions, a) - actions.begin(); };
  EXPECT_LT(at("create splash 300x400 undecorated"), at("event splash:version"));
  EXPECT_LT(at("event splash:version"), at("show splash"));
  EXPECT_LT(at("create main 1280x720 undecorated"), at("title main Orvalinde Launcher"));
  EXPECT_LT(at("show main"), at("focus main"));
  EXPECT_LT(at("focus main"), at("destroy splash"));
  EXPECT_EQ(f.host().events().front().payload, "1.0.128");
  // A late signal_ready changes nothing.
  EXPECT_TRUE(f.call("signal_ready", {{"status", "ready"}}));
  // Leaves time for a wrong second hand-over to show up before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(std::ranges::count(f.host().actions(), std::string("show main")), 1);
}

TEST(StartupSequence, ReadyBeforeThePrestartEndsHandsOverRightAfterIt) {
  ShellFixture f;
  fast(f, 3000, 60000);
  // Keeps the launch blocked, so that signal_ready arrives while the prestart is still running.
  f.hold_launch();
  startup::start(f.app());
  EXPECT_TRUE(f.call("splash_ready", nlohmann::json::object()));
  ASSERT_TRUE(f.wait_for([&] { return contains(f.host().actions(), "create main 1280x720 undecorated"); }));
  // The status "error" counts as ready too: the hand-over below happens without the watchdog's log
  // line.
  EXPECT_TRUE(f.call("signal_ready", {{"status", "error"}}));
  // That something does not happen can only be seen by waiting a while; the main window exists by
  // now but must stay hidden until the launch is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(f.host().actions(), Not(Contains("show main")));
  f.release_launch();
  ASSERT_TRUE(f.wait_for([&] { return contains(f.host().actions(), "destroy splash"); }));
  EXPECT_THAT(f.log_lines(), ElementsAre("[startup] Duskline prestart failed: elevation_declined"));
}

TEST(StartupSequence, SignalReadyFromTheSplashIsRefusedAndHandsNothingOver) {
  ShellFixture f;
  fast(f, 3000, 60000);
  startup::start(f.app());
  EXPECT_TRUE(f.call("splash_ready", nlohmann::json::object(), "splash"));
  // Once the prestart has ended, the ready signal is all the hand-over waits for, so a wrongly
  // accepted signal would show within the 100 ms below.
  ASSERT_TRUE(f.wait_for([&] { return f.app().startup.renderer_ready() || contains(f.log_lines(),
                                  "[startup] Duskline prestart failed: elevation_declined"); }));
  EXPECT_EQ(f.call("signal_ready", {{"status", "ready"}}, "splash"),
            CommandResult(std::unexpected(std::string("renderer_identity_invalid"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(f.app().startup.handed_over());
}

TEST(StartupSequence, UpdateErrorsWaitForRetryAndShowTheKindsText) {
  ShellFixture f;
  fast(f, 3000, 60000);
  test::StubUpdater updater;
  // The first check finds an update and the second finds none, so the retry leads on to the
  // launch.
  updater.checks = {test::StubUpdater::found("1.0.129"), {std::optional<updates::FoundUpdate>()}};
  // Each pair is a chunk's size and the total length. Sizes add up: 50 of 200 gives 25%, then 50 +
  // 150 of 200 gives 100%.
  updater.chunks = {{50, 200}, {150, 200}};
  updater.download_result =
      std::unexpected(updates::UpdateError{updates::UpdateErrorKind::SignatureVerification, "bad signature"});
  // The app gets a plain pointer and the updater is destroyed before the fixture, so the test must
  // not end until the sequence is past its update step.
  f.app().updater = &updater;
  startup::start(f.app());
  EXPECT_TRUE(f.call("splash_ready", nlohmann::json::object(), "splash"));
  ASSERT_TRUE(f.wait_for([&] { return contains(splash_states(f.host()), "<error>"); }));
  // The splash shows only the text for the error's kind; the detail "bad signature" appears in the
  // log alone.
  EXPECT_THAT(splash_states(f.host()),
              ElementsAre("Checking for updates...", "0%", "Update found: v1.0.129", "Downloading update... 25%", "25%",
                          "Downloading update... 100%", "100%", "Update signature verification failed", "<error>"));
  // A failed update holds the sequence before the main window is created, until Retry.
  EXPECT_THAT(f.host().actions(), Not(Contains("create main 1280x720 undecorated")));
  EXPECT_TRUE(f.call("splash_retry", nlohmann::json::object(), "splash"));
  ASSERT_TRUE(f.wait_for([&] { return contains(f.log_lines(), "[startup] Duskline prestart failed: elevation_declined"); }));
  EXPECT_THAT(f.log_lines(),
              ElementsAre("[startup-update] Checking for updates", "[startup-update] Downloading update v1.0.129",
                          "[startup-update] Update failed: Update signature verification failed: bad signature",
                          "[startup-update] Checking for updates", "[startup-update] No update available; launching",
                          "[startup] Duskline prestart failed: elevation_declined"));
}

TEST(StartupSequence, ADownloadWithoutALengthStaysAtZeroPercent) {
  ShellFixture f;
  fast(f, 3000, 60000);
  test::StubUpdater updater;
  updater.checks = {test::StubUpdater::found("2.0.0")};
  // A length of 0 stands for an unknown total, and the percentage stays 0 however much arrives.
  updater.chunks = {{10, 0}, {10, 0}};
  updater.download_result = std::unexpected(updates::UpdateError{updates::UpdateErrorKind::Download, "cut"});
  f.app().updater = &updater;
  startup::start(f.app());
  EXPECT_TRUE(f.call("splash_ready", nlohmann::json::object(), "splash"));
  ASSERT_TRUE(f.wait_for([&] { return contains(splash_states(f.host()), "<error>"); }));
  EXPECT_THAT(splash_states(f.host()), ElementsAre("Checking for updates...", "0%", "Update found: v2.0.0",
                                                   "Downloading update... 0%", "0%", "Downloading update... 0%", "0%",
                                                   "Update download failed", "<error>"));
  // Quit while waiting for Retry ends the application with 0.
  EXPECT_TRUE(f.call("splash_quit", nlohmann::json::object(), "splash"));
  EXPECT_EQ(f.host().exit_code(), 0);
  // (The real loop ends here; the sequence is let go to its end so that nothing waits on.)
  EXPECT_TRUE(f.call("splash_retry", nlohmann::json::object(), "splash"));
  ASSERT_TRUE(f.wait_for([&] { return contains(f.log_lines(), "[startup] Duskline prestart failed: elevation_declined"); }));
}

TEST(StartupSequence, AVeyraCopyChecksNothing) {
  ShellFixture f(distribution::Distribution::Veyra);
  fast(f, 3000, 60000);
  test::StubUpdater updater;
  // An updater is present, so zero checks come from the distribution and not from a missing
  // updater.
  f.app().updater = &updater;
  startup::start(f.app());
  EXPECT_TRUE(f.call("splash_ready", nlohmann::json::object(), "splash"));
  ASSERT_TRUE(f.wait_for([&] { return contains(f.host().actions(), "create main 1280x720 undecorated"); }));
  EXPECT_EQ(updater.check_calls, 0);
  EXPECT_THAT(f.log_lines(), Not(Contains("[startup-update] Checking for updates")));
}

TEST(StartupSequence, AMainWindowThatCannotBeMadeEndsWithOne) {
  ShellFixture f;
  fast(f);
  // RecordingHost refuses the window with this label and returns this text, which must turn up in
  // the log line.
  f.host().fail_creation = std::pair{std::string("main"), std::string("no display")};
  startup::start(f.app());
  ASSERT_TRUE(f.wait_for([&] { return f.host().exit_code().has_value(); }));
  EXPECT_EQ(f.host().exit_code(), 1);
  EXPECT_THAT(f.log_lines(), Contains("[startup] Failed to create main window: no display"));
  EXPECT_THAT(f.host().actions(), Not(Contains("destroy splash")));
}

// A missing key or the string "false" leaves acceleration on.
TEST(StartupSequence, TheGpuRuleTakesOnlyTheBooleanFalse) {
  EXPECT_TRUE(startup::hardware_acceleration_disabled({{"enableHardwareAcceleration", false}}));
  EXPECT_FALSE(startup::hardware_acceleration_disabled({{"enableHardwareAcceleration", "false"}}));
  EXPECT_FALSE(startup::hardware_acceleration_disabled({{"enableHardwareAcceleration", true}}));
  EXPECT_FALSE(startup::hardware_acceleration_disabled(nlohmann::json::object()));
}

// Wakes do not add up: two before any waiter leave a single one, which the first waiter takes, so
// the second has to wait.
TEST(StartupState, ARetryBeforeTheWaitIsKeptOnce) {
  StartupState state;
  state.wake_retry();
  state.wake_retry();
  auto first = state.retry_notifier().register_waiter();
  EXPECT_TRUE(first.is_notified());
  auto second = state.retry_notifier().register_waiter();
  EXPECT_FALSE(second.is_notified());
}

TEST(DownloadPercent, SaturatesAndRoundsDown) {
  EXPECT_EQ(download_percent(1, 3), 33);
  EXPECT_EQ(download_percent(500, 200), 100);
  // UINT64_MAX * 100 is held at UINT64_MAX, and dividing by the length gives 1; a wrapped product
  // would give 0.
  EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 1);  // the product saturates first
  EXPECT_EQ(download_percent(10, 0), 0);
}

}  // namespace
}  // namespace launcher::shell
