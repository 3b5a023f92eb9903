// The state socket's loop without a socket: publications merged while a
// send is held, a repeated state still sent, and the tick schedule.
#include "duskline/api/ws/state_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "duskline/api/product_state_document.hpp"
#include "runtime/async/completion.hpp"

namespace duskline::api::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using patch_state::ProductState;
using patch_state::ProductStatus;

// Only the downloaded count differs between calls, so it tells which publication a frame carries.
ProductState updating(std::uint64_t downloaded) {
  ProductState s;
  s.state = ProductStatus::Updating;
  s.progress = patch_state::ProductProgress{0, 100, downloaded, 0, 0, 0};
  return s;
}

// Runs stream_states on an io_context of its own that moves only inside turn(), so a test decides
// what is published, released or cancelled between two turns.
struct Loop {
  asio::io_context io;
  std::shared_ptr<patch_state::StateCell> cell = std::make_shared<patch_state::StateCell>();
  std::vector<std::string> frames;
  std::shared_ptr<runtime::async::Completion<bool>> gate = std::make_shared<runtime::async::Completion<bool>>();
  // Compared with frames.size() after the push, so frames count from 1 and 0 can never match.
  std::size_t hold_at = 0;  // the frame whose send waits for the gate (0: none)
  int syncs = 0;
  runtime::CancellationToken ended;
  bool done = false;

  void start() {
    StreamHooks hooks;
    hooks.send = [this](std::string frame) -> asio::awaitable<bool> {
      frames.push_back(std::move(frame));
      // The frame is recorded before the wait, so a held send already shows in frames. With
      // hold_at 2, the third push makes the size 3 and passes straight through.
      if (frames.size() == hold_at) co_await runtime::async::Completion<bool>::wait(gate);
      co_return true;
    };
    hooks.sync = [this]() -> asio::awaitable<void> {
      ++syncs;
      co_return;
    };
    // Long enough that no second tick falls within a test, which keeps syncs at 1.
    hooks.period = 1h;
    // The hooks are captured by copy because start() returns while the loop is still running.
    asio::co_spawn(io, [this, hooks]() -> asio::awaitable<void> {
      co_await stream_states(cell, hooks, ended);
      done = true;
    }, asio::detached);
    turn();
  }
  void turn() {
    // An io_context that ran out of work stays stopped, and without restart() the next run would
    // return at once. The time limit hands control back even while the loop is still waiting.
    io.restart();
    io.run_for(20ms);
  }
};

TEST(StateStream, PublicationsDuringAHeldSendGiveOneMoreFrameWithTheLastState) {
  Loop loop;
  loop.hold_at = 2;
  loop.start();
  ASSERT_EQ(loop.frames, std::vector<std::string>{R"({"state":"out_of_date"})"});
  EXPECT_EQ(loop.syncs, 1);  // the first tick is due at once
  loop.cell->set(updating(1));
  loop.turn();
  ASSERT_EQ(loop.frames.size(), 2u);  // now held
  // Ten publications, 2 to 11, arrive while frame 2 is held; they add one frame, not ten, and it
  // carries 11.
  for (std::uint64_t i = 2; i <= 11; ++i) loop.cell->set(updating(i));
  loop.gate->set(true);
  loop.turn();
  ASSERT_EQ(loop.frames.size(), 3u);
  EXPECT_EQ(loop.frames[2], product_state_json(updating(11)));
  // The same state again is a publication all the same.
  loop.cell->set(updating(11));
  loop.turn();
  ASSERT_EQ(loop.frames.size(), 4u);
  EXPECT_EQ(loop.frames[3], loop.frames[2]);
  loop.ended.cancel();
  loop.turn();
  EXPECT_TRUE(loop.done);
  EXPECT_EQ(loop.syncs, 1);
}

TEST(StateStream, AFailedSendEndsTheLoop) {
  asio::io_context io;
  auto cell = std::make_shared<patch_state::StateCell>();
  int sends = 0;
  bool done = false;
  StreamHooks hooks;
  // The first send gives 1 < 2, true; the second gives 2 < 2, false. Nothing cancels the token, so
  // only that false can end the loop.
  hooks.send = [&](std::string) -> asio::awaitable<bool> { co_return ++sends < 2; };
  hooks.sync = []() -> asio::awaitable<void> { co_return; };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await stream_states(cell, hooks, runtime::CancellationToken{});
    done = true;
  }, asio::detached);
  io.run_for(20ms);
  cell->set(updating(1));
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(sends, 2);
}

TEST(TickSchedule, ALateTickMakesTheNextDueAFullPeriodAfterIt) {
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  TickSchedule ticks(t0, 5s);
  EXPECT_TRUE(ticks.due(t0));  // at once
  ticks.taken(t0);
  EXPECT_FALSE(ticks.due(t0 + 4s));
  EXPECT_TRUE(ticks.due(t0 + 5s));
  // Taken 12 s late: one tick, the next 5 s after it, no burst.
  ticks.taken(t0 + 17s);
  // Counted from the late tick, 17 + 5 = 22, so 21 is too early. A fixed grid from t0 would have
  // had a tick due at 20.
  EXPECT_FALSE(ticks.due(t0 + 21s));
  EXPECT_TRUE(ticks.due(t0 + 22s));
  EXPECT_EQ(ticks.next(), t0 + 22s);
}

}  // namespace
}  // namespace duskline::api::ws
