// What the product-state sink adds to every patcher progress event: ns per
// event through the emitter into PatchStateManager's sink, against the same
// emit to an empty handler (the emitter's own cost), on 1 and 4 threads.
// A second figure runs a simulated install on a manual clock and reports the
// publishes per simulated second next to the visible changes plus one that
// the sink is meant to stay within.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "duskline/patch_state/manager.hpp"
#include "patcher/patch/events/subscription.hpp"
#include "runtime/clock.hpp"

namespace {

namespace ev = ::patcher::events;
using duskline::patch_state::PatchStateManager;
using duskline::patch_state::ProductId;
using duskline::patch_state::ProductStatus;

ev::PatchEvent progress_event(std::uint64_t i) {
  ev::event::Progress progress;
  progress.percent = static_cast<double>(i % 100000) / 1000.0;
  progress.download_bytes_done = i;
  progress.download_bytes_total = 1ull << 40;
  progress.stage = 2;
  return ev::PatchEvent{progress};
}

// The emitter with one handler that does nothing: the floor the sink adds to.
void BM_EmitToEmptyHandler(benchmark::State& state) {
  static std::shared_ptr<ev::EventEmitter> events;
  static std::optional<ev::Subscription> subscription;
  if (state.thread_index() == 0) {
    events = ev::EventEmitter::create();
    subscription.emplace(ev::subscribe(*events, [](const ev::PatchEvent& event) { benchmark::DoNotOptimize(&event); }));
  }
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) << 32;
  for (auto _ : state) events->emit(progress_event(i++));
  if (state.thread_index() == 0) {
    subscription.reset();
    events.reset();
  }
}

// The same events through the real sink, with the product updating.
void BM_EmitToProgressSink(benchmark::State& state) {
  static std::shared_ptr<ev::EventEmitter> events;
  static std::shared_ptr<PatchStateManager> manager;
  if (state.thread_index() == 0) {
    events = ev::EventEmitter::create();
    manager = PatchStateManager::create(events);
    manager->set_status(ProductId{1, 2, 3}, ProductStatus::Updating);
  }
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) << 32;
  for (auto _ : state) events->emit(progress_event(i++));
  if (state.thread_index() == 0) {
    manager.reset();
    events.reset();
  }
}

// A simulated install: 10^6 events over 100 simulated seconds, the percent
// rising evenly from 0 to 100; counts the cell's publishes.
void BM_PublishesPerSimulatedSecond(benchmark::State& state) {
  constexpr int kEvents = 1'000'000;
  constexpr int kSeconds = 100;
  double publishes = 0;
  for (auto _ : state) {
    runtime::ManualClock clock;
    auto events = ev::EventEmitter::create();
    auto manager = PatchStateManager::create(events, clock);
    const ProductId product{1, 2, 3};
    manager->set_status(product, ProductStatus::Updating);
    auto cell = manager->channel(product);
    const auto before = cell->version();
    for (int i = 0; i < kEvents; ++i) {
      ev::event::Progress progress;
      progress.percent = 100.0 * i / kEvents;
      progress.download_bytes_done = static_cast<std::uint64_t>(i);
      progress.download_bytes_total = kEvents;
      progress.stage = 2;
      events->emit(ev::PatchEvent{progress});
      clock.advance(std::chrono::nanoseconds(std::int64_t{kSeconds} * 1'000'000'000 / kEvents));
    }
    publishes = static_cast<double>(cell->version() - before);
  }
  state.counters["publishes_per_second"] = publishes / kSeconds;
  // 100 whole percents over the run plus one publish per second.
  state.counters["goal_per_second"] = 100.0 / kSeconds + 1.0;
}

}  // namespace

BENCHMARK(BM_EmitToEmptyHandler)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_EmitToProgressSink)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishesPerSimulatedSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
