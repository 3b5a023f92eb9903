// The chunk download queue against a local nginx: 4 bundles of 500 zstd
// chunks (4-64 KiB each), a plan that needs 3 in 4 of them, in file order per
// bundle with the bundles taking turns in blocks of 40 chunks.
//
// BM_MergeEfficiency: 4 readers that hand every chunk back at once. Requests
// are the batch attempts the queue starts (its "Starting chunk batch
// download" events, retries included); requests_per_GiB is per GiB of
// compressed chunk bytes the plan downloads, bytes_per_second likewise.
// Arguments: max_queue_bytes and low_queue_bytes in KiB.
//
// BM_SlowReaderMemory: 4 readers that hold each chunk for 200 us or 2 ms. peak_rss_MiB
// is the largest resident-set growth over the run's start (sampled every 2 ms),
// peak_queued_MiB the largest queued_bytes the queue reported.
//
// One run (RelWithDebInfo) on the 8-core build machine while other builds ran
// (load average 11), so the rates and the RSS figures are rough; the request
// counts move only a little between runs. Plan: 1509 chunks, 25.8 MiB compressed,
// 50.9 MiB uncompressed.
//
//   max / low queue      requests  req/GiB  ranges/req  chunks/req  MiB/s
//   1 MiB / 256 KiB         112.7     2358        4.16        13.3     80
//   8 MiB / 2 MiB            41.7      872        9.92        36.1    100
//   64 MiB / 16 MiB          12        251       32.8        125       78
//   8 MiB / 64 MiB (*)     1299     27177        1.04         1.16    67
//   256 MiB / 64 MiB          8        167       48.8        188       78
//   (*) low_queue_bytes is lowered to the limit: admission only into an empty
//       queue, so every request carries about one chunk.
//
//   max queue  hold   peak_queued_MiB  peak_rss_MiB
//   1 MiB      200us        0.81           1.5
//   8 MiB      200us        6.05           7.1
//   64 MiB     200us       48.0           15.9
//   1 MiB      2ms          0.81           1.1
//   8 MiB      2ms          6.05           3.2
//   64 MiB     2ms         48.0           19.1
//   The queued bytes are admitted, not yet downloaded, so the resident growth
//   stays below them: it follows what is downloaded and not yet read.
//
// Needs nginx at run time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/chunk_queue/bench_world.hpp"
#include "bench/chunk_queue/rss_sampler.hpp"
#include "patcher/patch/download/download_chunk.hpp"
#include "runtime/log.hpp"

namespace {
using namespace chunk_queue_bench;

constexpr std::string_view kBatchStarted = "Starting chunk batch download";
constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;

World& world() {
  static World w;
  return w;
}

std::uint64_t field_number(const runtime::log::Event& event, std::string_view name) {
  const auto value = event.field_value(name);
  return value ? std::stoull(*value) : 0;
}

// Counts batch attempts and what they asked for; keeps nothing else, so it
// does not grow with the run.
class BatchCounter final : public runtime::log::Sink {
 public:
  void write(const runtime::log::Event& event) override {
    if (event.message != kBatchStarted) return;
    ++requests;
    ranges += field_number(event, "range_count");
    chunks += field_number(event, "chunk_count");
    range_bytes += field_number(event, "total_range_bytes");
  }
  std::atomic<std::uint64_t> requests{0}, ranges{0}, chunks{0}, range_bytes{0};
};

struct RunFigures {
  std::uint64_t requests = 0, ranges = 0, chunks = 0, range_bytes = 0;
  std::uint64_t peak_queued_bytes = 0;
  std::uint64_t peak_rss_growth = 0;
  int failures = 0;
  std::string first_error;
};

cdq::ChunkQueueConfig queue_config(std::uint64_t max_queue_bytes, std::uint64_t low_queue_bytes) {
  cdq::ChunkQueueConfig config;  // default batch limits, concurrency and retries
  config.max_queue_bytes = max_queue_bytes;
  config.low_queue_bytes = low_queue_bytes;
  config.chunking_version = kChunkingVersion;
  return config;
}

// One plan execution: a fresh queue, `readers` threads taking the plan in
// turn, each holding a chunk for `hold` before handing it back.
RunFigures run_plan(const World& w, const cdq::ChunkQueueConfig& config, int readers, std::chrono::microseconds hold) {
  Rig rig(w);
  RunFigures figures;
  std::atomic<std::uint64_t> peak_queued{0};
  auto registration = rig.events->insert(patcher::events::make_handler([&](const patcher::events::PatchEvent& e) {
    if (const auto* q = std::get_if<patcher::events::event::ChunkRequested>(&e)) {
      auto seen = peak_queued.load();
      while (q->queued_bytes > seen && !peak_queued.compare_exchange_weak(seen, q->queued_bytes)) {
      }
    }
  }));
  auto counter = std::make_shared<BatchCounter>();
  // The queue keeps its creator's log context for all its tasks.
  runtime::log::ContextGuard guard(
      {std::make_shared<runtime::log::Dispatcher>(runtime::log::Level::Info,
                                                  std::vector<std::shared_ptr<runtime::log::Sink>>{counter}),
       nullptr});
  std::mutex errors_mutex;
  {
    RssSampler rss;
    {
      auto owner = cdq::ChunkDownloadQueue::create(rig.services(w), w.plan, rig.execution, config);
      owner->start();
      std::vector<std::thread> threads;
      for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
          for (std::size_t i = r; i < w.plan.size(); i += readers) {
            auto chunk = patcher::patch::executor::download_chunk(*owner.queue(), w.plan[i]);
            if (!chunk) {
              std::lock_guard lock(errors_mutex);
              if (figures.failures++ == 0) figures.first_error = chunk.error().to_string();
              continue;
            }
            if (hold.count() > 0) std::this_thread::sleep_for(hold);
            owner->release_downloaded(*chunk);
          }
        });
      for (auto& t : threads) t.join();
    }
    figures.peak_rss_growth = rss.stop();
  }
  figures.requests = counter->requests;
  figures.ranges = counter->ranges;
  figures.chunks = counter->chunks;
  figures.range_bytes = counter->range_bytes;
  figures.peak_queued_bytes = peak_queued;
  return figures;
}

void report_requests(benchmark::State& state, const World& w, const RunFigures& total) {
  const auto runs = static_cast<double>(state.iterations());
  const auto requests = static_cast<double>(std::max<std::uint64_t>(total.requests, 1));
  state.counters["requests"] = static_cast<double>(total.requests) / runs;
  state.counters["requests_per_GiB"] =
      static_cast<double>(total.requests) / (static_cast<double>(w.plan_compressed_bytes) * runs / kGiB);
  state.counters["ranges_per_request"] = static_cast<double>(total.ranges) / requests;
  state.counters["chunks_per_request"] = static_cast<double>(total.chunks) / requests;
  state.counters["KiB_per_request"] = static_cast<double>(total.range_bytes) / requests / 1024.0;
  state.counters["max_queue_MiB"] = static_cast<double>(state.range(0)) / 1024.0;
  state.counters["peak_queued_MiB"] = static_cast<double>(total.peak_queued_bytes) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(w.plan_compressed_bytes * state.iterations()));
}

void BM_MergeEfficiency(benchmark::State& state) {
  auto& w = world();
  const auto config =
      queue_config(static_cast<std::uint64_t>(state.range(0)) << 10, static_cast<std::uint64_t>(state.range(1)) << 10);
  RunFigures total;
  for (auto _ : state) {
    const auto run = run_plan(w, config, 4, std::chrono::microseconds(0));
    if (run.failures > 0) state.SkipWithError(run.first_error.c_str());
    total.requests += run.requests;
    total.ranges += run.ranges;
    total.chunks += run.chunks;
    total.range_bytes += run.range_bytes;
    total.peak_queued_bytes = std::max(total.peak_queued_bytes, run.peak_queued_bytes);
  }
  report_requests(state, w, total);
}
// The default limits last; the default low_queue_bytes (64 MiB) under an
// 8 MiB limit is lowered to the limit, so admission waits for an empty queue.
BENCHMARK(BM_MergeEfficiency)
    ->ArgNames({"max_KiB", "low_KiB"})
    ->Args({1024, 256})
    ->Args({8192, 2048})
    ->Args({65536, 16384})
    ->Args({8192, 65536})
    ->Args({262144, 65536})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SlowReaderMemory(benchmark::State& state) {
  auto& w = world();
  const auto max_queue_bytes = static_cast<std::uint64_t>(state.range(0)) << 10;
  const auto config = queue_config(max_queue_bytes, max_queue_bytes / 4);
  RunFigures run;
  for (auto _ : state) {
    run = run_plan(w, config, 4, std::chrono::microseconds(state.range(1)));
    if (run.failures > 0) state.SkipWithError(run.first_error.c_str());
  }
  report_requests(state, w, run);
  state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_rss_growth) / kMiB;
  state.counters["plan_uncompressed_MiB"] = static_cast<double>(w.plan_uncompressed_bytes) / kMiB;
}
// At 200 us the readers still outpace the downloads here, so the queue's
// bytes are mostly not downloaded yet; at 2 ms the downloads run ahead and
// the downloaded chunks pile up to the limit.
BENCHMARK(BM_SlowReaderMemory)
    ->ArgNames({"max_KiB", "hold_us"})
    ->ArgsProduct({{1024, 8192, 65536}, {200, 2000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
