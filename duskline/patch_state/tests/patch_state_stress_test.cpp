// Threads meeting in the state manager: four threads emit progress events
// through the patcher's emitter, two publish statuses and estimates, two
// watch a product's cell; every watcher sees versions only rise and ends
// with the last one.
#include "duskline/patch_state/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace duskline::patch_state {
namespace {

namespace asio = boost::asio;
namespace ev = ::patcher::events;

// The cell and the token are taken by value and so live in the coroutine frame; the two atomics
// are references and must outlive the coroutine. A watcher may skip versions, so only a strict
// rise is checked, and it ends when changed yields nothing after the stop.
asio::awaitable<void> watch(std::shared_ptr<StateCell> cell, runtime::CancellationToken stop, std::atomic<bool>& ordered,
                            std::atomic<std::uint64_t>& last) {
  std::uint64_t seen = 0;
  for (;;) {
    auto next = co_await cell->changed(seen, stop);
    if (!next) co_return;
    if (next->second <= seen) ordered = false;
    seen = next->second;
    last = seen;
  }
}

TEST(PatchStateStress, EmittersPublishersAndWatchers) {
  auto events = ev::EventEmitter::create();
  auto manager = PatchStateManager::create(events);
  const ProductId p{1, 2, 3};
  const ProductId q{4, 5, 6};
  manager->open_download_pass(p, {{q, "m"}}, std::nullopt);
  manager->set_status(p, ProductStatus::Updating);
  auto cell = manager->channel(p);

  runtime::CancellationToken stop;
  std::atomic<bool> ordered{true};
  std::array<std::atomic<std::uint64_t>, 2> last{};
  asio::io_context io;
  // The watchers are spawned before any thread calls run, which returns at once when it has no
  // work. While a watcher is unfinished, it keeps run from returning.
  for (auto& l : last) asio::co_spawn(io, watch(cell, stop, ordered, l), asio::detached);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) threads.emplace_back([&io] { io.run(); });

  std::vector<std::thread> workers;
  for (int e = 0; e < 4; ++e) {
    workers.emplace_back([&, e] {
      for (int i = 0; i < 2000; ++i) {
        ev::event::Progress progress;
        progress.percent = i / 20.0;
        // The offset e interleaves the four emitters' counts, so the bytes the manager sees can
        // also fall. The stage alternates every 500 events: 2, 3, 2, 3.
        progress.download_bytes_done = static_cast<std::uint64_t>(i * 10 + e);
        progress.download_bytes_total = 100000;
        progress.stage = (i / 500) % 2 == 0 ? 2 : 3;
        events->emit(ev::PatchEvent{progress});
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        if (w == 0) manager->set_download_estimate(p, DownloadEstimate{static_cast<std::uint64_t>(i), 0});
        else manager->set_status(q, i % 2 ? ProductStatus::OutOfDate : ProductStatus::UpToDate);
        (void)manager->snapshot(p);
        (void)manager->download_pass_snapshot(p);
      }
    });
  }
  for (auto& t : workers) t.join();
  // With all workers joined, no other thread of the test publishes any more, so this status gives
  // the version both watchers must reach.
  manager->set_status(p, ProductStatus::UpToDate);
  const auto final_version = cell->version();
  for (auto& l : last) {
    // Waits at least 2 s per watcher, 20000 naps of 100 µs, before giving up.
    for (int i = 0; i < 20000 && l.load() != final_version; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(l.load(), final_version);
  }
  // Must come before the join: the watchers would otherwise wait for another version and run would
  // not return.
  stop.cancel();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ordered.load());
  EXPECT_EQ(manager->snapshot(p).state, ProductStatus::UpToDate);
}

}  // namespace
}  // namespace duskline::patch_state
