// The background downloads over real installs, markers and records: the
// supervisor on a manual clock (when passes happen: 20 s after start, 30 s
// after a pass's end, at once on a wake-up, never twice per wake; which
// product a pass picks and what it leaves in the background states), the
// failure handler with its hold, the idle states, and one session on a
// scripted patcher: admission, the preparation's outcomes, how it ends.
#include "duskline/background_download/supervisor.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "duskline/background_download/failure.hpp"
#include "duskline/background_download/pause.hpp"
#include "duskline/background_download/session.hpp"
#include "duskline/state/launch_hold.hpp"
#include "duskline/background_download/store.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/state/installs_file.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/background_environment.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "runtime/async/task.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace bd = duskline::background_download;
using namespace std::chrono_literals;
using background_env::ModuleOffer;
using duskline::patch_state::BackgroundDownloadState;
using duskline::patch_state::ProductStatus;
using B = duskline::patch_state::BackgroundDownloadStatus;

// Fills the whole id with one byte, so ids made from different numbers differ everywhere and can
// be told apart in a failure message.
runtime::Uuid sup_id(std::uint8_t n) {
  runtime::Uuid id;
  id.bytes.fill(n);
  return id;
}

const runtime::Uuid kA = sup_id(0xa1), kB = sup_id(0xb2), kModule = sup_id(0x33);

// The supervisor and the io_context both advance by hand on the test's own thread: nothing on io_
// moves unless a helper runs it, and the supervisor's waits end by the manual clock or a wake-up.
// The sessions are scripted in env_, while the markers, installs file and records are real files
// under dir_. The tests below that don't call start() use the same fixture to call the polling or
// session code directly.
class Supervisor : public ::testing::Test {
 public:
  Supervisor() {
    patcher_ = std::make_shared<patch_road::ScriptedPatcher>();
    agent_fixture::Options options;
    options.patcher = patcher_;
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), std::move(options));
    env_ = std::make_shared<background_env::ScriptedEnvironment>(pool_);
  }

  // A product installed at dir/<slug>, up to date, whose background module
  // waits for manifest "m2".
  void install(const runtime::Uuid& product, const std::string& slug, bool with_cell = true) {
    // The order of roots_ is the order in the installs file, and so the order in which a pass
    // looks at the products. Tests with several products depend on the order of their install
    // calls.
    roots_.push_back((dir_ / slug).string());
    write_marker(roots_.back(), product, slug);
    save_roots();
    // Without a status the product has no state cell, which with_cell = false uses to make a
    // product that a pass skips although its marker is in place.
    if (with_cell) state_->patch_state->set_status(product.bytes, ProductStatus::UpToDate);
    // The second module is a foreground one, so it adds nothing pending. What pends is kModule
    // alone, until the record says it was downloaded at "m2".
    env_->set_manifest_state(background_env::manifest_state(product, {{kModule, true, "m2"}, {sup_id(0x44), false, "f1"}}));
  }
  void write_marker(const std::string& root, const runtime::Uuid& product, const std::string& slug) {
    duskline::install_metadata::InstallMetadata marker;
    marker.product_id = product;
    marker.product_slug = slug;
    // The marker is saved with the real code at the path the install root gives, since a pass
    // finds the product id and slug by reading it back.
    auto saved = run(duskline::install_metadata::save_install_metadata_file(
        {&pool_, &platform::posix_file_system()}, duskline::install_metadata::marker_path(root), marker));
    ASSERT_TRUE(saved);
  }
  // Writes the whole list again from roots_. A root pushed by hand therefore reaches the file with
  // the next install(), which is how a test lists a root that has no marker.
  void save_roots() {
    ASSERT_TRUE(run(duskline::state::save_installs({&pool_, &platform::posix_file_system()},
                                                   duskline::state::installs_file_path(state_->data_root), roots_)));
  }
  void save_record(const std::string& slug, const bd::BackgroundRecord& record) {
    ASSERT_TRUE(run(bd::store::save(pool_, *bd::store::record_path(state_->data_root, slug), record)));
  }
  // The module downloaded completely at `manifest`.
  static bd::BackgroundRecord done_at(const std::string& manifest) {
    // The two manifests of a module entry are the one it is pinned to and, last, the one it was
    // downloaded at. With both equal, and equal to the manifest state's, the module no longer
    // pends; with an empty last field it is pinned but not downloaded.
    bd::BackgroundRecord record;
    record.modules.push_back({kModule, "hd", manifest, manifest});
    return record;
  }
  std::optional<BackgroundDownloadState> background(const runtime::Uuid& product) {
    return state_->patch_state->snapshot(product.bytes).background;
  }

  // Runs an awaitable to its end from plain test code by turning io_ here. Other coroutines on
  // io_, such as the supervisor, make progress in the same loop. The limit of 20 s is real time,
  // not the manual clock's, so work that hangs ends the test with an exception.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    runtime::async::co_spawn(io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!out && std::chrono::steady_clock::now() < deadline) {
      // An io_context that runs out of work stops, and later runs return at once until it is
      // restarted. That can happen here while the work is still on the blocking pool.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    if (!out) throw std::runtime_error("the awaited work did not finish");
    return std::move(*out);
  }

  // The supervisor's coroutine holds `this`, so it has to finish before the members go. In a test
  // that did not call start() the flag is still false, and neither the loop nor the expectation
  // has anything to wait for.
  ~Supervisor() override {
    // The runtime's end: the supervisor returns.
    runtime_end_.cancel();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (supervising_ && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    EXPECT_FALSE(supervising_) << "the supervisor ends with the runtime";
  }

  // Starts the supervisor and waits until it sleeps its first wait.
  void start() {
    // Set before the spawn and not inside the coroutine, so the destructor waits for the
    // supervisor even if it has not run a single step yet.
    supervising_ = true;
    runtime::async::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          co_await bd::supervise(state_, env_, runtime_end_);
          supervising_ = false;
        },
        asio::detached);
    // The first alarm is the 20 s start wait. Returning before it is set would let a test move the
    // clock too early, and the wait would then be counted from the later time.
    settle(1);
  }
  // Waits until the supervisor has gone to sleep for the `n`th time (its
  // first wait is the first; each pass's wait the next).
  void settle(std::uint64_t n) {
    // The count is of the alarms set since the clock was made, not of those pending. Clock and
    // count are passed as parameters, so the count is kept in the coroutine's own frame.
    run([](runtime::async::ManualTimerClock& c, std::uint64_t count) -> asio::awaitable<bool> {
      co_await c.wait_for_alarms_set(count);
      co_return true;
    }(env_->manual_clock(), n));
  }
  // Moves the clock and waits for the pass this lets happen.
  void pass_after(std::chrono::nanoseconds by) {
    // Read before the clock moves, so that n + 1 means the sleep after the coming pass. A pass
    // goes back to sleep when it has ended, so after settle its effects can be checked.
    const auto n = env_->manual_clock().alarms_set();
    env_->manual_clock().advance(by);
    settle(n + 1);
  }
  // Runs what is ready and returns without waiting. It serves the checks that nothing happens,
  // where settle would wait for an alarm that does not come.
  void drain() {
    io_.restart();
    io_.poll();
  }
  // The same as pass_after with the clock standing still: the signal ends the wait, and the next
  // alarm shows that the pass is over.
  void wake_and_settle() {
    const auto n = env_->manual_clock().alarms_set();
    state_->background.wake.notify_one();
    settle(n + 1);
  }

  // Declared first and so destroyed last among the members: the state is built on its executor.
  // The pool likewise comes before env_, which uses it.
  asio::io_context io_;
  runtime::BlockingPool pool_;
  testing_support::TempDir dir_{"orv-bg-supervisor"};
  std::shared_ptr<patch_road::ScriptedPatcher> patcher_;
  std::shared_ptr<duskline::state::AppState> state_;
  std::shared_ptr<background_env::ScriptedEnvironment> env_;
  std::vector<std::string> roots_;
  // Cancelled by the destructor, which stands in for the end of the runtime.
  runtime::CancellationToken runtime_end_;
  bool supervising_ = false;
};

TEST_F(Supervisor, PassesCome20SecondsAfterStartThen30AfterEachPassOrOnAWakeUp) {
  install(kA, "alpha");
  start();
  state_->background.wake.notify_one();  // stored: the first wait is not cut short by it
  drain();
  // One second short of the start wait. The signal given above is already stored, so a supervisor
  // that listened for it during this wait would have made a pass by now.
  env_->manual_clock().advance(19s);
  drain();
  EXPECT_EQ(env_->manual_clock().pending_alarms(), 1u);
  EXPECT_TRUE(env_->sessions().empty());
  // Two more sleeps are expected: the first pass sets one alarm, the stored signal ends that wait
  // at once, and the second pass sets the other.
  auto n = env_->manual_clock().alarms_set();
  env_->manual_clock().advance(1s);
  settle(n + 2);  // the first pass, then one more at once for the stored signal
  EXPECT_EQ(env_->sessions().size(), 2u);
  // The second pass ended at 20 s, so its wait ends at 50 s. At 49 s the alarm must still be
  // pending, and the last second brings the third session.
  env_->manual_clock().advance(29s);
  drain();
  EXPECT_EQ(env_->manual_clock().pending_alarms(), 1u) << "30 s from the end of the pass";
  pass_after(1s);
  EXPECT_EQ(env_->sessions().size(), 3u);
  // Three signals: the first ends the wait, the other two are one stored
  // signal that ends the next wait, and nothing more.
  n = env_->manual_clock().alarms_set();
  for (int i = 0; i < 3; ++i) state_->background.wake.notify_one();
  settle(n + 2);
  drain();
  // Three sessions before, plus one pass for the signal that ended the wait and one for the stored
  // signal. Had all three signals been kept, there would be six.
  EXPECT_EQ(env_->sessions().size(), 5u);
  EXPECT_EQ(env_->manual_clock().pending_alarms(), 1u);
  // The stored signal is used up by the second pass. A permit left over would start another pass
  // with no new reason.
  EXPECT_FALSE(state_->background.wake.has_permit());
}

TEST_F(Supervisor, OneSessionPerPassTheFirstListedFirstAndACompletedOneBringsTheNextAtOnce) {
  install(kA, "alpha");
  install(kB, "beta");
  start();
  pass_after(20s);
  EXPECT_EQ(env_->sessions(), (std::vector{kA})) << "the pass ends after A's session";
  // The scripted session has saved no record, so A is still pending, and as the first listed it is
  // picked again before B.
  pass_after(30s);
  EXPECT_EQ(env_->sessions(), (std::vector{kA, kA}));
  // A's session now completes: its record is done, and the pass wakes itself.
  env_->set_session([this](const runtime::Uuid& product) -> asio::awaitable<bool> {
    if (product != kA) co_return false;
    // Recording "m2" is what takes A out of the next pass. Returning true without it would wake
    // the supervisor for A once more, and B would not get its turn.
    co_await bd::store::save(pool_, *bd::store::record_path(state_->data_root, "alpha"), done_at("m2"));
    co_return true;
  });
  // Two sleeps after one move of the clock: the pass with A's session wakes the supervisor itself,
  // and the pass that follows finds A done and goes on to B.
  const auto n = env_->manual_clock().alarms_set();
  env_->manual_clock().advance(30s);
  settle(n + 2);  // A's pass, then B's without the clock moving
  EXPECT_EQ(env_->sessions(), (std::vector{kA, kA, kA, kB}));
}

TEST_F(Supervisor, AFailedProductWaitsOutItsHoldWhateverWakesTheSupervisor) {
  install(kA, "alpha");
  // The scripted session fails through the real handler, so the hold checked here is the one that
  // handler sets: five minutes from the failure at 20 s, which is 320 s on the manual clock.
  env_->set_session([this](const runtime::Uuid& product) -> asio::awaitable<bool> {
    bd::handle_module_download_failure(*state_, env_->clock().clock(), product,
                                       duskline::errors::AgentError::message("connection reset"));
    co_return false;
  });
  start();
  pass_after(20s);
  ASSERT_EQ(env_->sessions().size(), 1u);
  ASSERT_EQ(background(kA)->state, B::Failed);
  // These three passes happen at 20 s, with the clock standing still. A wake-up starts a pass but
  // does not shorten the hold.
  for (int i = 0; i < 3; ++i) wake_and_settle();
  pass_after(30s);   // 50 s
  // The wait set at 50 s would end at 80 s, so moving 269 s at once gives a single pass, at 319 s.
  // That is one second before the hold ends at 320 s.
  pass_after(269s);  // 319 s: 299 s after the failure
  EXPECT_EQ(env_->sessions().size(), 1u);
  EXPECT_EQ(background(kA)->state, B::Failed) << "the failed state stays during the hold";
  // The next pass comes at 349 s, past the end of the hold, and the product gets its second
  // session.
  pass_after(30s);
  EXPECT_EQ(env_->sessions().size(), 2u);
}

TEST_F(Supervisor, ABusyWorkerMeansThePassChangesNothing) {
  install(kA, "alpha");
  // With no modules nothing can pend, so the Waiting state set next is stale and a pass with a
  // free worker would clear it.
  env_->set_manifest_state(background_env::manifest_state(kA, {}));  // nothing pending
  state_->patch_state->set_background_state(kA.bytes, BackgroundDownloadState{B::Waiting, std::nullopt, std::nullopt});
  start();
  {
    // The registration belongs to another product, kB: the worker is one for all, and its being
    // busy stops the pass for kA as well. It is released at the end of the block, before the next
    // pass.
    auto foreground = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::Patch, kB.bytes);
    pass_after(20s);
    EXPECT_EQ(background(kA)->state, B::Waiting) << "not even a stale state is touched";
  }
  pass_after(30s);
  EXPECT_FALSE(background(kA)) << "the stale state goes once the worker is free";
}

TEST_F(Supervisor, WhatAPassLeavesInTheBackgroundStates) {
  // `before` is the background state on entry, `after` the one the pass must leave, with nullopt
  // for none, and `session` tells whether the pass must start one.
  struct Case {
    const char* name;
    std::function<void(Supervisor&)> arrange;
    std::optional<B> before;
    std::optional<B> after;
    bool session;
  };
  const Case cases[] = {
      {"nothing pending, a stale state goes",
       [](Supervisor& s) { s.save_record("alpha", done_at("m2")); }, B::Failed, std::nullopt, false},
      {"nothing pending, complete stays", [](Supervisor& s) { s.save_record("alpha", done_at("m2")); }, B::Complete,
       B::Complete, false},
      {"done at an older manifest is pending", [](Supervisor& s) { s.save_record("alpha", done_at("m1")); }, std::nullopt,
       std::nullopt, true},
      {"a foreground module never pends",
       [](Supervisor& s) { s.env_->set_manifest_state(background_env::manifest_state(kA, {{kModule, false, "m2"}})); },
       B::Waiting, std::nullopt, false},
      {"a background module without manifest never pends",
       [](Supervisor& s) { s.env_->set_manifest_state(background_env::manifest_state(kA, {{kModule, true, std::nullopt}})); },
       B::Waiting, std::nullopt, false},
      {"out of date waits", [](Supervisor& s) { s.state_->patch_state->set_status(kA.bytes, ProductStatus::OutOfDate); },
       std::nullopt, B::Waiting, false},
      {"paused", [](Supervisor& s) { s.state_->background.paused.with([](auto& p) { return p.insert(kA); }); },
       B::Waiting, B::Paused, false},
      {"paused beats the game's exit",
       [](Supervisor& s) {
         // Both sets hold the product, so the expected Paused shows which of the two is asked
         // first.
         s.state_->background.paused.with([](auto& p) { return p.insert(kA); });
         s.state_->background.awaiting_game_exit.with([](auto& p) { return p.insert(kA); });
       },
       std::nullopt, B::Paused, false},
      {"waiting for a running game",
       [](Supervisor& s) {
         s.state_->background.awaiting_game_exit.with([](auto& p) { return p.insert(kA); });
         s.env_->set_game_running(kA, true);
       },
       B::WaitingForExit, B::WaitingForExit, false},
      {"the game has exited",
       [](Supervisor& s) { s.state_->background.awaiting_game_exit.with([](auto& p) { return p.insert(kA); }); },
       B::WaitingForExit, B::WaitingForExit, true},
      {"the manifest state cannot be read", [](Supervisor& s) { s.env_->fail_manifest_state(kA); }, B::Failed, B::Failed,
       false},
  };
  // The cases share one fixture, so the steps below put back what an earlier case may have
  // changed. The case's own arrangement comes after them and may override any part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervisor& s = *this;
    s.state_->patch_state->set_status(kA.bytes, ProductStatus::UpToDate);
    // The product is installed in the first round alone; a second install would list another root
    // for it.
    if (roots_.empty()) install(kA, "alpha");
    env_->set_manifest_state(background_env::manifest_state(kA, {{kModule, true, "m2"}}));
    // An empty record means that the module was not downloaded, so by default it pends. The cases
    // with nothing pending overwrite this record or the manifest state.
    save_record("alpha", {});
    state_->background.paused.with([](auto& p) { p.clear(); return 0; });
    state_->background.awaiting_game_exit.with([](auto& p) { p.clear(); return 0; });
    env_->set_game_running(kA, false);
    c.arrange(s);
    // Written after the arrangement, so the case's starting state is the last thing set before the
    // pass.
    state_->patch_state->set_background_state(
        kA.bytes, c.before ? std::optional(BackgroundDownloadState{*c.before, std::nullopt, std::nullopt}) : std::nullopt);
    // The list of sessions grows over the whole table, so each case compares with the count it
    // started from.
    const auto sessions = env_->sessions().size();
    const auto polled = run(bd::poll(*state_, *env_));
    // The pass succeeds in the case with the unreadable manifest state too: that skips the product
    // and leaves its state as it was, and does not fail the pass.
    EXPECT_TRUE(polled);
    EXPECT_EQ(background(kA) ? std::optional(background(kA)->state) : std::nullopt, c.after);
    EXPECT_EQ(env_->sessions().size(), sessions + (c.session ? 1 : 0));
  }
  const bool still_waiting =
      state_->background.awaiting_game_exit.with([](auto& p) { return p.contains(kA); });
  EXPECT_FALSE(still_waiting) << "a game found not running ends the wait for its exit";
}

TEST_F(Supervisor, SkippedProductsDoNotEndThePass) {
  // A has no state cell (and a second, earlier root), B's manifest state
  // cannot be read, a third root has no marker; D pends.
  const auto kD = sup_id(0xd4);
  // This root gets a marker of the same product and slug as the one after it, so A stands twice in
  // the list and has to be skipped both times.
  roots_.push_back((dir_ / "alpha-old").string());
  write_marker(roots_.back(), kA, "alpha");
  install(kA, "alpha", false);
  install(kB, "beta");
  env_->fail_manifest_state(kB);
  // This root gets no marker and no save of its own: the install of D below writes the list with
  // it included.
  roots_.push_back((dir_ / "gone").string());
  install(kD, "delta");
  ASSERT_TRUE(run(bd::poll(*state_, *env_)));
  EXPECT_EQ(env_->sessions(), (std::vector{kD}));
  // B has a state cell, so an empty background state here means that the failed read published
  // nothing, not even a failure.
  EXPECT_FALSE(background(kB));
}

TEST_F(Supervisor, AStoredPassIsReopenedWhenTheProductPends) {
  install(kA, "alpha");
  // An out-of-date product is left Waiting without a session, so what is checked below comes from
  // the pass itself and not from a session.
  state_->patch_state->set_status(kA.bytes, ProductStatus::OutOfDate);  // the pass comes back all the same
  bd::BackgroundRecord record;
  record.modules.push_back({kModule, "hd", "m2", std::nullopt});
  // The pass is bound to its target, here kModule at "m2", the same manifest that the product's
  // manifest state names. The 400 is the amount that shows again as downloaded in the progress
  // below.
  record.download_pass = duskline::patch_state::DownloadPass{{{kModule.bytes, "m2"}}, 400, 600, 4000};
  save_record("alpha", record);
  ASSERT_TRUE(run(bd::poll(*state_, *env_)));
  EXPECT_EQ(state_->patch_state->download_pass_snapshot(kA.bytes), record.download_pass);
  EXPECT_EQ(state_->patch_state->snapshot(kA.bytes).download->total_bytes_downloaded, 400u);
  EXPECT_EQ(background(kA)->state, B::Waiting);
  // Nothing pending any more: the pass is closed.
  save_record("alpha", done_at("m2"));
  // The record now says "m2" is downloaded, so this pass has nothing pending and clears both the
  // download pass and the progress shown for it.
  ASSERT_TRUE(run(bd::poll(*state_, *env_)));
  EXPECT_FALSE(state_->patch_state->download_pass_snapshot(kA.bytes));
  EXPECT_FALSE(state_->patch_state->snapshot(kA.bytes).download);
}

TEST_F(Supervisor, AnUnreadableInstallsFileFailsThePassAndAnEmptyOneChangesNothing) {
  ASSERT_TRUE(run(bd::poll(*state_, *env_))) << "no installs file reads as no roots";
  // Writes a list with no roots. Unlike the call before, the file now exists and is read.
  save_roots();
  ASSERT_TRUE(run(bd::poll(*state_, *env_)));
  std::filesystem::remove(duskline::state::installs_file_path(state_->data_root));
  // A directory in the place of the file makes the read fail whatever the user's rights, and is a
  // different case from a missing file, which reads as no roots.
  std::filesystem::create_directory(duskline::state::installs_file_path(state_->data_root));
  // False is for a pass that could not learn the list at all. A single product that cannot be read
  // leaves the result true, as the tests above show.
  EXPECT_FALSE(run(bd::poll(*state_, *env_)));
  EXPECT_TRUE(env_->sessions().empty());
}

}  // namespace

namespace {

// The end of a failed session and the idle states.
using BackgroundFailure = Supervisor;

TEST_F(BackgroundFailure, AYieldOnlyExplainsTheIdleStateAndSetsNoHold) {
  runtime::log::CaptureScope capture;
  state_->patch_state->set_status(kA.bytes, ProductStatus::UpToDate);
  // Creates the background state that the next step writes its progress into; without it the
  // optional dereferenced there would be empty.
  state_->patch_state->begin_background_download(kA.bytes);
  state_->patch_state->update_in_place(kA.bytes, [](duskline::patch_state::ProductState& s) {
    s.background->progress = duskline::patch_state::ProductProgress{40, 100, 40, 3, 20, 0};
    return true;
  });
  // The paused error is told apart from real failures by the handler: it goes to the idle state,
  // here Waiting since the product is neither paused nor awaiting an exit.
  const auto after = bd::handle_module_download_failure(*state_, env_->clock().clock(), kA,
                                                        duskline::patcher_worker::request_paused_error());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, B::Waiting);
  ASSERT_TRUE(after->progress) << "an idle state keeps the last progress";
  EXPECT_EQ(after->progress->total_bytes_downloaded, 40u);
  EXPECT_FALSE(after->error);
  EXPECT_TRUE(capture.sink().contains("background module download yielded"));
  EXPECT_EQ(capture.sink().find("background module download yielded")[0].level, runtime::log::Level::Debug);
  EXPECT_TRUE(state_->background.retry_after.with([](auto& holds) { return holds.empty(); }));
}

TEST_F(BackgroundFailure, AFailureShowsItsCodeAndWholeChainAndHoldsFiveMinutesFromEachFailure) {
  runtime::log::CaptureScope capture;
  state_->patch_state->set_status(kA.bytes, ProductStatus::UpToDate);
  // The coded error is the innermost one. The contexts added next wrap it from outside, so the
  // message reads from the last added to the first cause, while the code found is still the inner
  // DiskFull.
  auto error = duskline::errors::into_error(
      duskline::errors::CodedError{duskline::errors::ErrorCode::DiskFull, "no space left", std::nullopt});
  auto chained = std::move(error).with_context("writing chunk").with_context("patching background modules");
  // Moves off zero so that a hold counted from the clock's start would show: 7 s plus 300 s gives
  // the 307 s expected below.
  env_->manual_clock().advance(7s);
  const auto after = bd::handle_module_download_failure(*state_, env_->clock().clock(), kA, std::move(chained));
  ASSERT_TRUE(after && after->error);
  EXPECT_EQ(after->state, B::Failed);
  EXPECT_FALSE(after->progress);
  EXPECT_EQ(after->error->code, duskline::errors::ErrorCode::DiskFull);
  EXPECT_EQ(after->error->message, "patching background modules: writing chunk: no space left");
  EXPECT_FALSE(after->error->context);
  const auto warned = capture.sink().find("background module download failed: patching background modules: writing chunk: no space left");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, runtime::log::Level::Warn);
  // Uses at(), so a missing hold ends the test with an exception and does not read as a zero time.
  auto hold = [&] { return state_->background.retry_after.with([](auto& h) { return h.at(kA); }); };
  EXPECT_EQ(hold(), 307s);
  env_->manual_clock().advance(100s);
  // The clock stands at 107 s, so the new hold ends at 407 s. Added on top of the old one it would
  // end at 607 s.
  bd::handle_module_download_failure(*state_, env_->clock().clock(), kA, duskline::errors::AgentError::message("again"));
  EXPECT_EQ(hold(), 407s) << "a second failure holds from its own time";
}

TEST_F(BackgroundFailure, IdleStatesPausedFirstThenTheGamesExitThenWaiting) {
  // Gives the product its state cell, which the idle states are published into. Each condition
  // below is then added with the earlier one still in place, so the order of precedence shows.
  state_->patch_state->set_status(kA.bytes, ProductStatus::UpToDate);
  const auto key = kA;
  auto idle = [&] {
    bd::publish_idle_state(*state_, kA);
    return background(kA)->state;
  };
  EXPECT_EQ(idle(), B::Waiting);
  state_->background.awaiting_game_exit.with([&](auto& s) { return s.insert(key); });
  EXPECT_EQ(idle(), B::WaitingForExit);
  state_->background.paused.with([&](auto& s) { return s.insert(key); });
  EXPECT_EQ(idle(), B::Paused);
  // Complete is not an idle state, and publishing replaces it with the one that applies now.
  state_->patch_state->set_background_state(kA.bytes, BackgroundDownloadState{B::Complete, std::nullopt, std::nullopt});
  EXPECT_EQ(idle(), B::Paused);
  EXPECT_FALSE(background(kA)->progress) << "after complete there is no progress to keep";
}

}  // namespace

namespace {

// One session: admission, the preparation's outcomes and how it ends.
namespace bgp = duskline::operations::patch::background;

// One installed product with its download pass open, and the session run directly, without a
// supervisor or a clock. What the preparation answers is set in env_, and what the download does
// in patcher_.
class Session : public Supervisor {
 public:
  Session() {
    install(kA, "alpha");
    // A session expects the pass that polling opens before it. Its target names the same module
    // and manifest as prepared() and pin() do by default.
    state_->patch_state->open_download_pass(kA.bytes, {{kModule.bytes, "m2"}}, std::nullopt);
  }
  // A prepared request for the background module at `manifest`.
  static duskline::errors::AgentResult<bgp::BackgroundPatchOutcome> prepared(const std::string& manifest = "m2") {
    // Holds just one module with its slug and manifest. The outcome owns the request through a
    // unique_ptr, so each call builds a new one.
    auto p = std::make_unique<bgp::PreparedBackgroundPatch>();
    p->product_slug = "alpha";
    duskline::registry_client::ResolvedModule module;
    module.module_id = kModule;
    module.module_slug = "hd";
    module.manifest_id = manifest;
    module.background = true;
    p->background_modules.push_back(module);
    return bgp::BackgroundPatchOutcome{bgp::BackgroundPatchKind::Prepared, std::move(p)};
  }
  static duskline::errors::AgentResult<bgp::BackgroundPatchOutcome> kind(bgp::BackgroundPatchKind k) {
    return bgp::BackgroundPatchOutcome{k, nullptr};
  }
  // The record as the preparation leaves it: the module pinned to m2.
  void pin(const std::string& pinned = "m2") {
    bd::BackgroundRecord record;
    record.modules.push_back({kModule, "hd", pinned, std::nullopt});
    save_record("alpha", record);
  }
  bd::BackgroundRecord record() {
    // A failed load and a missing file both give an empty record, so a test that indexes the
    // modules first needs a record that was written, as pin() does.
    auto loaded = run(bd::store::load(pool_, *bd::store::record_path(state_->data_root, "alpha")));
    return loaded && *loaded ? **loaded : bd::BackgroundRecord{};
  }
  bool session() { return run(bd::run_session(state_, *env_, kA)); }
  bool held() {
    return state_->background.retry_after.with([](auto& h) { return h.contains(kA); });
  }
  bool awaiting_exit() {
    return state_->background.awaiting_game_exit.with([](auto& s) { return s.contains(kA); });
  }
};

TEST_F(Session, ALaunchBeingPreparedOrABusyWorkerKeepsItOut) {
  // The preparation would succeed if it were reached, so a refusal can come from admission alone.
  env_->set_prepare([](bool) { return prepared(); });
  {
    // The launch hold and, below, the worker's registration last for their blocks, so the second
    // refusal is not due to the first hold.
    auto hold = duskline::state::LaunchHold::take(state_, kA);
    EXPECT_FALSE(session());
  }
  {
    auto other = state_->patcher_worker.register_request(duskline::patcher_worker::WorkerOperationKind::Patch, kB.bytes);
    EXPECT_FALSE(session());
  }
  EXPECT_TRUE(env_->preparations().empty()) << "refused at admission: nothing prepared";
  EXPECT_TRUE(env_->game_queries().empty());
  EXPECT_FALSE(background(kA));
  EXPECT_TRUE(patcher_->patches().empty());
}

TEST_F(Session, WhatEachPreparationOutcomeLeaves) {
  runtime::log::CaptureScope capture;
  struct Case {
    const char* name;
    std::function<duskline::errors::AgentResult<bgp::BackgroundPatchOutcome>()> outcome;
    std::optional<B> after;
    bool hold;
    bool awaiting;
  };
  const Case cases[] = {
      {"nothing to download", [] { return kind(bgp::BackgroundPatchKind::Complete); }, std::nullopt, false, false},
      {"foreground not current", [] { return kind(bgp::BackgroundPatchKind::ForegroundNotCurrent); }, B::Waiting, false, false},
      {"new manifest waits for the game", [] { return kind(bgp::BackgroundPatchKind::WaitingForGameExit); }, B::WaitingForExit,
       false, true},
      {"preparation paused", [] { return std::unexpected(duskline::patcher_worker::request_paused_error()); }, B::Waiting, false,
       false},
      {"preparation failed",
       [] { return std::unexpected(duskline::errors::AgentError::message("the base manifest cache x is missing")); }, B::Failed,
       true, false},
  };
  // Clears the hold and the wait for the exit that an earlier case left, so the checks below see
  // the effect of this outcome alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->background.retry_after.with([](auto& h) { h.clear(); return 0; });
    state_->background.awaiting_game_exit.with([](auto& s) { s.clear(); return 0; });
    // Starts from a state that none of the cases expects, so each outcome has to replace or clear
    // it to pass.
    state_->patch_state->set_background_state(kA.bytes, BackgroundDownloadState{B::Paused, std::nullopt, std::nullopt});
    env_->set_prepare([&](bool) { return c.outcome(); });
    EXPECT_FALSE(session());
    EXPECT_EQ(background(kA) ? std::optional(background(kA)->state) : std::nullopt, c.after);
    EXPECT_EQ(held(), c.hold);
    EXPECT_EQ(awaiting_exit(), c.awaiting);
    EXPECT_TRUE(patcher_->patches().empty());
    EXPECT_FALSE(state_->patcher_worker.is_busy()) << "the registration is released";
  }
  // The capture spans the whole table, so the message belongs to one outcome and is logged once
  // for it.
  EXPECT_EQ(capture.sink().find("a new background manifest waits for the game to exit").size(), 1u);
}

TEST_F(Session, PausedAfterPreparationDownloadsNothing) {
  // The product is put straight into the paused set, without bd::pause, so no request is
  // cancelled. The session has to look at the set itself before it starts the download.
  state_->background.paused.with([](auto& p) { return p.insert(kA); });
  env_->set_prepare([](bool) { return prepared(); });
  EXPECT_FALSE(session());
  EXPECT_EQ(background(kA)->state, B::Paused);
  EXPECT_TRUE(patcher_->patches().empty());
}

TEST_F(Session, ACompletedDownloadIsRecordedAndShownComplete) {
  runtime::log::CaptureScope capture;
  // Completion is recorded for a module whose pinned manifest is the one requested, so without
  // this record there would be no entry to mark as downloaded.
  pin();
  env_->set_prepare([](bool game_running) {
    EXPECT_FALSE(game_running);
    return prepared();
  });
  EXPECT_TRUE(session());
  ASSERT_EQ(patcher_->patches().size(), 1u);
  const auto r = record();
  ASSERT_EQ(r.modules.size(), 1u);
  EXPECT_EQ(r.modules[0].manifest_id, "m2");
  // Completion drops the pass from the record as well as from the state. A pass left in the file
  // could be reopened later.
  EXPECT_FALSE(r.download_pass);
  EXPECT_EQ(background(kA)->state, B::Complete);
  EXPECT_FALSE(state_->patch_state->download_pass_snapshot(kA.bytes)) << "the pass is closed";
  const auto started = capture.sink().find("starting background module download");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field_value("modules"), "1");
  EXPECT_EQ(started[0].field_value("game_running"), "false");
  EXPECT_TRUE(capture.sink().contains("background module download complete"));
}

TEST_F(Session, UnderARunningGameTheDownloadWaitsForItsExit) {
  pin();
  env_->set_game_running(kA, true);
  env_->set_prepare([](bool game_running) {
    EXPECT_TRUE(game_running);
    return prepared();
  });
  EXPECT_FALSE(session());
  // The session returned false and the record keeps the module pinned with no downloaded manifest,
  // so the product pends again once the game has exited.
  const auto r = record();
  EXPECT_FALSE(r.modules[0].manifest_id) << "not complete under a running game";
  EXPECT_TRUE(r.download_pass) << "the pass is recorded";
  EXPECT_EQ(background(kA)->state, B::WaitingForExit);
  EXPECT_TRUE(awaiting_exit());
}

TEST_F(Session, ARequestForAnotherManifestThanThePinnedOneCompletesNothing) {
  // The pin moved to "m3" while the request was for "m2". The session itself ends well and returns
  // true, but "m2" must not be recorded as the module's finished manifest.
  pin("m3");
  env_->set_prepare([](bool) { return prepared("m2"); });
  EXPECT_TRUE(session());
  const auto r = record();
  EXPECT_FALSE(r.modules[0].manifest_id);
  EXPECT_TRUE(r.download_pass) << "the pass stays: the product still pends";
}

TEST_F(Session, AFailedDownloadIsRecordedThenHeldAndAPauseYields) {
  pin();
  env_->set_prepare([](bool) { return prepared(); });
  // Scripts a single failing answer. The second half of the test uses hold_next for its download.
  patcher_->script({[] { return std::unexpected(patcher::patch::PatcherError::invalid_state("bundle answered 500")); }});
  EXPECT_FALSE(session());
  // The pass is in the record although the download failed, so the product can take it up again
  // after the hold.
  EXPECT_TRUE(record().download_pass);
  ASSERT_EQ(background(kA)->state, B::Failed);
  EXPECT_NE(background(kA)->error->message.find("bundle answered 500"), std::string::npos);
  EXPECT_TRUE(held());

  // A pause while the worker holds the download: cancelled, so it yields.
  state_->background.retry_after.with([](auto& h) { h.clear(); return 0; });
  // Keeps the next download in flight, so that the pause below arrives while the worker holds it.
  patcher_->hold_next();
  std::optional<bool> answered;
  // Spawned and not passed to run(), which would return after the session's end; the pause has to
  // come in the middle.
  runtime::async::co_spawn(io_, [&]() -> asio::awaitable<void> { answered = co_await bd::run_session(state_, *env_, kA); },
                           asio::detached);
  while (!patcher_->holding()) io_.run_one_for(10ms);
  EXPECT_EQ(background(kA)->state, B::Downloading);
  std::optional<bool> paused;
  runtime::async::co_spawn(io_, [&]() -> asio::awaitable<void> {
    // The pause is awaited on the same io_context as the session, and the loop below turns it
    // until both have finished, in whichever order they do.
    co_await bd::pause(state_, kA);
    paused = true;
  }, asio::detached);
  while (!answered || !paused) io_.run_one_for(10ms);
  EXPECT_EQ(answered, false);
  EXPECT_EQ(background(kA)->state, B::Paused);
  EXPECT_FALSE(held()) << "a yield sets no hold";
}

TEST_F(Session, ARecordThatCannotBeWrittenWarnsThenFailsTheCompletion) {
  runtime::log::CaptureScope capture;
  const auto path = *bd::store::record_path(state_->data_root, "alpha");
  // The record's path becomes a directory, so both recording the session and recording the
  // completion fail while the download itself goes through.
  std::filesystem::create_directories(path);  // a folder where the file should be
  env_->set_prepare([](bool) { return prepared(); });
  EXPECT_FALSE(session());
  bool warned = false;
  for (const auto& e : capture.sink().events())
    warned = warned || e.message.starts_with("failed recording the background session: ");
  EXPECT_TRUE(warned);
  // A completion that could not be recorded is treated like a failed download, with the state and
  // the hold that go with it, and is not shown as complete.
  EXPECT_EQ(background(kA)->state, B::Failed);
  EXPECT_TRUE(held());
}

}  // namespace
