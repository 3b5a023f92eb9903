// The supervision runtime's rules on a scripted environment with a virtual
// clock.

#include "launcher/services/service_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>

#include "launcher/services/tests/support/scripted_environment.hpp"

namespace {

using namespace std::chrono_literals;
namespace svc = launcher::services;
using svc::MonotonicClock;
using svc::RuntimeStatus;
using scripted_services::ScriptedEnvironment;

// Flattens a status to one word plus its detail, so a whole run of events can be compared as a
// vector of strings.
std::string text(const RuntimeStatus& s) {
  switch (s.kind) {
    case RuntimeStatus::Kind::Down:
      return "down";
    case RuntimeStatus::Kind::Up:
      return "up " + s.api_base_url;
    case RuntimeStatus::Kind::Error:
      return "error " + s.error_code;
  }
  return "";
}

// Each test scripts env, drives runtime through ensure() or run_until(), then compares events, the
// recorded launches and the state name. Members are destroyed in reverse order, so io outlives
// env, which holds a reference to it.
class Supervision : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<ScriptedEnvironment> env = std::make_shared<ScriptedEnvironment>(io);
  svc::ServiceRuntime runtime{env};
  std::vector<std::string> events;

  void SetUp() override {
    runtime.set_status_listener([this](const RuntimeStatus& s) { events.push_back(text(s)); });
  }
  // Shutting down first and then draining the timers lets coroutines that still sleep finish while
  // the fixture's members exist. The result is dropped because a test may have scripted a failing
  // stop.
  void TearDown() override { (void)runtime.shutdown(); env->run_until(10000s); }

  // Runs ensure_running to its end from ordinary test code: the coroutine is spawned on io and
  // run_until plays virtual time until out is filled. The default executable is only a path value,
  // since the scripted launch starts nothing.
  std::expected<std::string, std::string> ensure(bool restart = false,
                                                 std::expected<std::filesystem::path, std::string> exe =
                                                     std::filesystem::path("/opt/l/duskline")) {
    std::optional<std::expected<std::string, std::string>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out = co_await runtime.ensure_running(exe, "/run/user/1", restart);
        },
        boost::asio::detached);
    // run_until takes a limit counted from the start of the test, so the time already elapsed is
    // added to give each call its own 1000 s. Stopping as soon as out is set keeps the clock from
    // running on into later health checks.
    env->run_until(env->clock - env->start + 1000s, [&] { return out.has_value(); });
    EXPECT_TRUE(out.has_value());
    if (!out) return std::unexpected(std::string("did not finish"));
    return *out;
  }
  MonotonicClock::duration elapsed() const { return env->clock - env->start; }
};

TEST_F(Supervision, FreshRuntimeLaunchesReportsDownThenUpAndRemovesTheUrlFile) {
  auto url = ensure();
  ASSERT_TRUE(url) << url.error();
  // The scripted port is 40000 plus the index of the launch, so a URL also tells which run it
  // belongs to: 40000 is the first launch and 40001 the second.
  EXPECT_EQ(*url, "http://127.0.0.1:40000");
  EXPECT_EQ(events, (std::vector<std::string>{"down", "up http://127.0.0.1:40000"}));
  ASSERT_EQ(env->launches.size(), 1u);
  const auto& request = env->launches[0];
  const auto name = request.url_file.filename().string();
  EXPECT_TRUE(name.starts_with("orvalinde-services-") && name.ends_with(".json")) << name;
  EXPECT_EQ(request.url_file.parent_path(), "/run/user/1");
  EXPECT_EQ(request.token.size(), 36u);
  EXPECT_EQ(name.find(request.token), std::string::npos);  // the file name does not give the token away
  EXPECT_EQ(env->last_probe_token, request.token);
  // Exactly one removal is expected, of the path handed to the launch.
  EXPECT_EQ(env->removed, (std::vector<std::filesystem::path>{request.url_file}));
  EXPECT_EQ(runtime.state_name(), "Running");

  // A live agent is answered from the record: no launch, no event.
  events.clear();
  EXPECT_EQ(ensure().value(), "http://127.0.0.1:40000");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(env->launches.size(), 1u);

  // The agent ended between two calls: a new run with a new token and file.
  env->processes[0]->exited = true;
  EXPECT_EQ(ensure().value(), "http://127.0.0.1:40001");
  ASSERT_EQ(env->launches.size(), 2u);
  EXPECT_NE(env->launches[1].token, env->launches[0].token);
  EXPECT_NE(env->launches[1].url_file, env->launches[0].url_file);
}

TEST_F(Supervision, NoUrlFileTimesOutAfterFifteenSecondsAndStaysFailedUntilARestart) {
  // With max() the scripted URL file never becomes readable, so no probe is made and only the
  // start limit can end the wait.
  env->url_after = MonotonicClock::duration::max();
  EXPECT_EQ(ensure().error(), "start_timeout");
  EXPECT_GE(elapsed(), 15s);
  // The margin of 300 ms leaves room for one polling step of 200 ms past the limit.
  EXPECT_LT(elapsed(), 15s + 300ms);
  EXPECT_EQ(events, (std::vector<std::string>{"down", "error start_timeout"}));
  EXPECT_EQ(env->processes[0]->stops, 1);
  EXPECT_EQ(env->removed, (std::vector<std::filesystem::path>{env->launches[0].url_file}));
  EXPECT_EQ(runtime.state_name(), "Failed");

  events.clear();
  // A failed runtime answers with the recorded code: no new launch, no event and no second wait of
  // 15 s.
  EXPECT_EQ(ensure().error(), "start_timeout");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(env->launches.size(), 1u);

  env->url_after = 1s;
  EXPECT_TRUE(ensure(/*restart=*/true));
  EXPECT_EQ(env->launches.size(), 2u);
}

TEST_F(Supervision, AFailingProbeIsRetriedEvery200MsUntilTheLimit) {
  env->health = [](const std::string&) { return false; };
  // The URL can be read at the first poll, so every poll goes on to a probe. That gives 15 s / 200
  // ms = 75 probes, the last at 74 * 0.2 = 14.8 s, because none is made at the limit itself.
  env->url_after = 0s;
  EXPECT_EQ(ensure().error(), "start_timeout");
  // Reads and probes from 0 s to 14.8 s, one every 200 ms.
  EXPECT_EQ(env->probes.size(), 75u);
}

// One way for a start to fail. The script changes the environment before the first launch; events
// is the complete expected list, so an extra or missing report fails the case.
struct StartFailure {
  const char* name;
  std::function<void(ScriptedEnvironment&)> script;
  std::string code;
  std::vector<std::string> events;
  std::string state;
};

class StartFailures : public Supervision, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, ReturnAndEmitTheCode) {
  GetParam().script(*env);
  EXPECT_EQ(ensure().error(), GetParam().code);
  EXPECT_EQ(events, GetParam().events);
  EXPECT_EQ(runtime.state_name(), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, StartFailures,
    ::testing::Values(
        StartFailure{"declined", [](ScriptedEnvironment& e) {
                       // The launch itself is refused, so no process exists and no "down" is sent
                       // before the error.
                       e.launch_error = [](int) { return std::optional<std::string>("elevation_declined"); };
                     },
                     "elevation_declined", {"error elevation_declined"}, "Failed"},
        StartFailure{"crashed_while_starting", [](ScriptedEnvironment& e) {
                       // The process dies at its first probe.
                       e.url_after = 5s;
                       // The probe marks the process as exited and fails. The exit has to be
                       // noticed before the 15 s limit, otherwise the code would be start_timeout
                       // instead of crashed. processes.back() is valid here because a probe only
                       // follows a successful launch.
                       e.health = [&e](const std::string&) {
                         e.processes.back()->exited = true;
                         return false;
                       };
                     },
                     "crashed", {"down", "error crashed"}, "Failed"},
        StartFailure{"wait_error", [](ScriptedEnvironment& e) {
                       e.url_after = 2s;
                       // From here on try_wait returns an error instead of an exit state, and that
                       // error text has to reach the caller and the event unchanged.
                       e.health = [&e](const std::string&) {
                         e.processes.back()->wait_error = "process_wait_failed";
                         return false;
                       };
                     },
                     "process_wait_failed", {"down", "error process_wait_failed"}, "Failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervision, UnresolvedExecutableChangesNothing) {
  // The caller gets elevation_failed, not the "no path" text. The state stays Idle rather than
  // Failed, and the listener hears nothing.
  EXPECT_EQ(ensure(false, std::unexpected(std::string("no path"))).error(), "elevation_failed");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(runtime.state_name(), "Idle");
  EXPECT_TRUE(env->launches.empty());
}

TEST_F(Supervision, ShutdownDuringAStartWinsAndLaterStartsAreStopped) {
  // Shutdown is called from inside the probe, while ensure_running is suspended waiting for its
  // answer. The start has to notice this on resuming and return "stopped", without reporting a
  // timeout or crash after its "down".
  env->health = [this](const std::string&) {
    EXPECT_TRUE(runtime.shutdown());
    return false;
  };
  EXPECT_EQ(ensure().error(), "stopped");
  EXPECT_EQ(events, (std::vector<std::string>{"down"}));
  EXPECT_EQ(runtime.state_name(), "ShutDown");
  EXPECT_EQ(env->processes[0]->stops, 1);
  runtime.set_status_listener([this](const RuntimeStatus& s) { events.push_back(text(s)); });
  // The second call is refused without a launch, and this time the refusal is also sent as an
  // event.
  EXPECT_EQ(ensure().error(), "stopped");
  EXPECT_EQ(events, (std::vector<std::string>{"down", "error stopped"}));
  EXPECT_EQ(env->launches.size(), 1u);
}

TEST_F(Supervision, ChecksStartAfterThirteenSecondsAndThreeFailuresInARowRestart) {
  ASSERT_TRUE(ensure());
  const auto up_at = elapsed();
  // Drops the probe made during the start, so that probes[0] is the first periodic check.
  env->probes.clear();
  // Healthy, then two failures, one pass (the count starts anew), then three failures.
  std::vector<bool> answers{true, false, false, true, false, false, false};
  std::size_t asked = 0;
  env->health = [&](const std::string& url) {
    if (url != "http://127.0.0.1:40000") return true;  // the new run is healthy
    return asked < answers.size() ? bool(answers[asked++]) : false;
  };
  // With checks at 13, 16, 19, 22, 25, 28 and 31 s after up, the third failure in a row falls at
  // 31 s = 13 + 3 * 6. The extra 2 s cover the new run, whose URL is readable 1 s after its
  // launch, and end before its own first periodic check.
  env->run_until(up_at + 13s + 3s * 6 + 2s);
  // At least seven, because the new run's start probe is recorded in the same list.
  ASSERT_GE(env->probes.size(), 7u);
  EXPECT_EQ(env->probes[0] - up_at, 13s);
  EXPECT_EQ(env->probes[1] - env->probes[0], 3s);
  EXPECT_EQ(env->launches.size(), 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"down", "up http://127.0.0.1:40000", "down", "up http://127.0.0.1:40001"}));
  EXPECT_EQ(env->processes[0]->stops, 1);
  EXPECT_EQ(runtime.state_name(), "Running");
}

TEST_F(Supervision, AFourthRestartWithinThirtySecondsIsRefusedUntilRestartServices) {
  // Recoveries of the real timings lie about 20 s apart; a clock that stands
  // still puts every attempt into one window.
  env->frozen_now = env->clock;
  // Every agent dies as soon as it is reported up.
  runtime.set_status_listener([this](const RuntimeStatus& s) {
    events.push_back(text(s));
    if (s.kind == RuntimeStatus::Kind::Up) env->processes.back()->exited = true;
  });
  ASSERT_TRUE(ensure());
  // Sleeps still advance clock while now() stands still, so 500 s of virtual time is enough for
  // all recoveries to play out.
  env->run_until(elapsed() + 500s);
  EXPECT_EQ(env->launches.size(), 4u);  // the first start and three restarts
  EXPECT_EQ(runtime.state_name(), "Failed");
  EXPECT_EQ(events.back(), "error crashed");
  EXPECT_EQ(ensure().error(), "crashed");
  EXPECT_EQ(env->launches.size(), 4u);
  // restart_services forgets the history.
  runtime.set_status_listener([this](const RuntimeStatus& s) { events.push_back(text(s)); });
  EXPECT_TRUE(ensure(/*restart=*/true));
  EXPECT_EQ(env->launches.size(), 5u);
}

TEST_F(Supervision, FailedStopStaysRecordedAndIsRetriedByTheNextStart) {
  ASSERT_TRUE(ensure());
  // The scripted error is used up by the first stop and leaves the process running; the next stop
  // then succeeds.
  env->processes[0]->stop_results.push_back(std::unexpected(std::string("process_stop_timeout")));
  EXPECT_EQ(ensure(/*restart=*/true).error(), "process_stop_timeout");
  EXPECT_EQ(events.back(), "error process_stop_timeout");
  EXPECT_EQ(runtime.state_name(), "StopFailed");
  // No second agent is launched while the first could not be stopped. The process stays recorded,
  // and the next restart stops it (stops becomes 2) before launching.
  EXPECT_EQ(env->launches.size(), 1u);
  EXPECT_TRUE(ensure(/*restart=*/true));
  EXPECT_EQ(env->processes[0]->stops, 2);
  EXPECT_EQ(env->launches.size(), 2u);
}

TEST_F(Supervision, ShutdownStopsOnceAndIsFinal) {
  ASSERT_TRUE(ensure());
  env->processes[0]->stop_results.push_back(std::unexpected(std::string("process_stop_timeout")));
  EXPECT_EQ(runtime.shutdown().error(), "process_stop_timeout");
  EXPECT_EQ(runtime.state_name(), "ShutDownStopFailed");
  // A failed stop does not make shutdown final in the sense of done: the second call tries again
  // and moves the state from ShutDownStopFailed to ShutDown. A further call succeeds as well.
  EXPECT_TRUE(runtime.shutdown());
  EXPECT_EQ(runtime.state_name(), "ShutDown");
  EXPECT_EQ(env->processes[0]->stops, 2);
  EXPECT_TRUE(runtime.shutdown());
}

TEST_F(Supervision, UpdateStopSuspendsAndRestoresTheAgent) {
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(runtime.suspend_for_update());
  EXPECT_EQ(runtime.state_name(), "Suspended");
  EXPECT_EQ(env->processes[0]->stops, 1);
  // While suspended, an ordinary start is refused, so no agent can appear in the middle of an
  // update.
  EXPECT_EQ(ensure().error(), "stopped");
  std::optional<std::expected<void, std::string>> restored;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { restored = co_await runtime.restore_after_update(); },
      boost::asio::detached);
  env->run_until(elapsed() + 100s, [&] { return restored.has_value(); });
  // Two levels are checked: the optional says that the coroutine finished, the expected inside it
  // says that the restore succeeded.
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  EXPECT_EQ(events.back(), "up http://127.0.0.1:40001");
  EXPECT_EQ(runtime.state_name(), "Running");
  EXPECT_TRUE(runtime.shutdown());
  // After a shutdown there is nothing to suspend, and the call reports "stopped" instead of
  // success.
  EXPECT_EQ(runtime.suspend_for_update().error(), "stopped");
}

// The dumped text is compared, so key order counts: an object that sorts its keys would put
// apiBaseUrl first and fail. Fields without a value are written as null, not left out.
TEST(ServicesStatusPayload, CarriesAllThreeKeysInOrder) {
  EXPECT_EQ(RuntimeStatus{}.payload().dump(), R"({"status":"down","apiBaseUrl":null,"errorCode":null})");
  EXPECT_EQ((RuntimeStatus{RuntimeStatus::Kind::Up, "http://127.0.0.1:5", {}}.payload().dump()),
            R"({"status":"up","apiBaseUrl":"http://127.0.0.1:5","errorCode":null})");
  EXPECT_EQ((RuntimeStatus{RuntimeStatus::Kind::Error, {}, "crashed"}.payload().dump()),
            R"({"status":"error","apiBaseUrl":null,"errorCode":"crashed"})");
}

}  // namespace
