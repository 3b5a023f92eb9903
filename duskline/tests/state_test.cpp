// The agent's shared state: what its callers rely on of the token slot, the
// guarded maps and sets, the background coordination and the data root's
// folders.
#include "duskline/state/app_state.hpp"
#include "duskline/state/background.hpp"
#include "duskline/registry_client/registry_token_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/state/launch_hold.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using duskline::state::BackgroundCoordination;
using duskline::state::EstimateKey;
using duskline::registry_client::RegistryTokenSlot;

TEST(DusklineState, TokenSlotKeepsTheLastWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string read;
  };
  const Case cases[] = {
      {"empty until a token is supplied", {}, ""},
      {"a written token is read back", {"tok-1"}, "tok-1"},
      {"a new token replaces the old one", {"tok-1", "tok-2"}, "tok-2"},
      {"an empty write clears the slot", {"tok-1", ""}, ""},
  };
  for (const auto& c : cases) {
    RegistryTokenSlot slot;
    for (const auto& w : c.writes) slot.write(w);
    EXPECT_EQ(slot.read(), c.read) << c.name;
    EXPECT_EQ(slot.read(), c.read) << c.name << " (reading does not take the token)";
  }
}

// Readers on other threads see one whole token, never a mix of two writes.
TEST(DusklineState, TokenSlotReadsAreWhole) {
  RegistryTokenSlot slot;
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  slot.write(a);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) slot.write(i % 2 ? a : b);
  });
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto seen = slot.read();
    if (seen != a && seen != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// Counting launch holds from several threads loses no update.
TEST(DusklineState, GuardedMapUpdatesFromManyThreads) {
  BackgroundCoordination background;
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) background.launch_holds.with([](auto& holds) { ++holds[runtime::Uuid{}]; });
    });
  for (auto& t : threads) t.join();
  const auto count = background.launch_holds.with([](auto& holds) { return holds.at(runtime::Uuid{}); });
  EXPECT_EQ(count, std::uint64_t{kThreads} * kRounds);
}

TEST(DusklineState, BackgroundCoordinationStartsEmpty) {
  BackgroundCoordination background;
  EXPECT_FALSE(background.wake.has_permit());
  EXPECT_TRUE(background.record_lock.try_lock().has_value());
  EXPECT_TRUE(background.launch_holds.with([](auto& v) { return v.empty(); }));
  EXPECT_TRUE(background.awaiting_game_exit.with([](auto& v) { return v.empty(); }));
  EXPECT_TRUE(background.retry_after.with([](auto& v) { return v.empty(); }));
  EXPECT_TRUE(background.estimates.with([](auto& v) { return v.empty(); }));
  EXPECT_TRUE(background.paused.with([](auto& v) { return v.empty(); }));
}

// Each part of an estimate's identity tells two downloads apart; an absent
// extra value is not the value 0.
TEST(DusklineState, EstimateKeysDifferInEveryPart) {
  const EstimateKey base{{1}, 7, std::nullopt};
  struct Case {
    const char* name;
    EstimateKey other;
    bool same;
  };
  EstimateKey other_product = base;
  other_product.product[15] = 9;
  const Case cases[] = {
      {"equal in every part", base, true},
      {"another product", other_product, false},
      {"another manifest", {{1}, 8, std::nullopt}, false},
      {"an extra value of 0 against none", {{1}, 7, 0}, false},
      {"two different extra values", {{1}, 7, 1}, false},
  };
  for (const auto& c : cases) {
    BackgroundCoordination background;
    background.estimates.with([&](auto& m) {
      m[base] = {10, 20};
      m[c.other] = {30, 40};
    });
    const auto [size, at_base] =
        background.estimates.with([&](auto& m) { return std::pair{m.size(), m.at(base)}; });
    EXPECT_EQ(size, c.same ? 1u : 2u) << c.name;
    EXPECT_EQ(at_base, (c.same ? std::pair<std::uint64_t, std::uint64_t>{30, 40}
                               : std::pair<std::uint64_t, std::uint64_t>{10, 20}))
        << c.name;
  }
}

// The data root's folders: made in order, existing ones are fine, and the
// first one that cannot be made is named and stops the rest.
TEST(DusklineState, DataFoldersStopAtTheFirstFailure) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* blocked;  // a file where this folder should be, or nullptr
    const char* failed;   // the folder named in the error, or nullptr
    std::vector<const char*> made;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"fresh root", nullptr, nullptr, {"Metadata", "Work", "Work/RuntimeDependencies"}, {}},
      {"Work is a file", "Work", "Work", {"Metadata"}, {"Work/RuntimeDependencies"}},
      {"Metadata is a file", "Metadata", "Metadata", {}, {"Work"}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir root("duskline-state");
    if (c.blocked) testing_support::write_file(root / c.blocked, "x");
    auto made = duskline::state::create_data_folders(root.path());
    if (!c.failed) {
      EXPECT_TRUE(made.has_value()) << c.name;
      // A second run over the existing folders succeeds too.
      EXPECT_TRUE(duskline::state::create_data_folders(root.path()).has_value()) << c.name;
    } else {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_EQ(made.error().to_string(), "creating " + (root / c.failed).string()) << c.name;
      EXPECT_EQ(made.error().chain().size(), 2u) << c.name;  // the system's reason below it
    }
    for (auto dir : c.made) EXPECT_TRUE(fs::is_directory(root / dir)) << c.name << ": " << dir;
    for (auto dir : c.absent) EXPECT_FALSE(fs::exists(root / dir)) << c.name << ": " << dir;
  }
}

struct LaunchHoldFixture {
  boost::asio::io_context io;
  testing_support::TempDir root{"duskline-launch-hold"};
  std::shared_ptr<duskline::state::AppState> state =
      agent_fixture::make_app_state(root.path(), io.get_executor(), agent_fixture::Options{});
  runtime::Uuid game{{1}};
  runtime::Uuid other{{2}};

  std::optional<std::uint64_t> count(const runtime::Uuid& id) {
    return state->background.launch_holds.with([&](auto& holds) -> std::optional<std::uint64_t> {
      auto it = holds.find(id);
      return it == holds.end() ? std::nullopt : std::optional(it->second);
    });
  }
  // Takes the supervisor's stored permit, as its next wait would.
  bool consume_wake() {
    if (!state->background.wake.has_permit()) return false;
    auto done = boost::asio::co_spawn(io, [this]() -> boost::asio::awaitable<void> {
      co_await state->background.wake.register_waiter().wait();
    }, boost::asio::use_future);
    // The worker's loop keeps the context busy: run only until the wait ends.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    done.get();
    return true;
  }
};

// Two holds of one product count 2; each release takes one off and wakes the
// supervisor; the entry goes with the last; other products are untouched.
TEST(DusklineLaunchHold, CountsPerProductAndWakesOnEachRelease) {
  LaunchHoldFixture f;
  std::optional<duskline::state::LaunchHold> first = duskline::state::LaunchHold::take(f.state, f.game);
  std::optional<duskline::state::LaunchHold> second = duskline::state::LaunchHold::take(f.state, f.game);
  auto elsewhere = duskline::state::LaunchHold::take(f.state, f.other);
  EXPECT_EQ(f.count(f.game), 2u);
  EXPECT_FALSE(f.consume_wake());
  first.reset();
  EXPECT_EQ(f.count(f.game), 1u);
  EXPECT_TRUE(f.consume_wake());
  second.reset();
  EXPECT_EQ(f.count(f.game), std::nullopt);
  EXPECT_TRUE(f.consume_wake());
  EXPECT_EQ(f.count(f.other), 1u);
}

// A hold moved into an abandoned task is released exactly once, by its last
// owner; the moved-from shell releases nothing.
TEST(DusklineLaunchHold, MovedHoldReleasesOnce) {
  LaunchHoldFixture f;
  auto kept = duskline::state::LaunchHold::take(f.state, f.game);
  {
    auto hold = duskline::state::LaunchHold::take(f.state, f.game);
    auto task = [owned = std::move(hold)] { (void)owned; };
    (void)task;
    EXPECT_EQ(f.count(f.game), 2u);
  }
  EXPECT_EQ(f.count(f.game), 1u);
  EXPECT_TRUE(f.consume_wake());
  // Assigning over a live hold releases what it held.
  kept = duskline::state::LaunchHold::take(f.state, f.other);
  EXPECT_EQ(f.count(f.game), std::nullopt);
  EXPECT_EQ(f.count(f.other), 1u);
}

// Three signals while the supervisor is busy end its next wait at once, and
// only that one.
TEST(DusklineLaunchHold, WakeKeepsOnePermit) {
  LaunchHoldFixture f;
  for (int i = 0; i < 3; ++i) f.state->background.wake.notify_one();
  EXPECT_TRUE(f.consume_wake());
  EXPECT_FALSE(f.consume_wake());
}

}  // namespace
