// What a registry answer costs when it is cached: ns per hit of
// RequestCache::get (a coroutine, the entry copied out) against the peer, a
// lookup in a std::unordered_map behind a std::shared_mutex that copies the
// same value, on 1 and 8 threads. A second figure starts 1,000 readers of a
// key that is missing and reports how many loads they caused (1 is right).
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "duskline/request_cache/request_cache.hpp"

namespace {

namespace asio = boost::asio;
using duskline::request_cache::CacheSettings;
using Cache = duskline::request_cache::RequestCache<int, std::string>;

// A value the size of a small registry answer's texts.
const std::string kValue(200, 'x');

Cache::Loader constant_loader() {
  return [](Cache::Entry, runtime::CancellationToken) -> asio::awaitable<duskline::errors::AgentResult<std::string>> {
    co_return kValue;
  };
}

void BM_SharedMutexMapHit(benchmark::State& state) {
  static std::shared_mutex mutex;
  static const std::unordered_map<int, std::string> map = {{7, kValue}};
  for (auto _ : state) {
    std::string copy;
    {
      std::shared_lock lock(mutex);
      copy = map.find(7)->second;
    }
    benchmark::DoNotOptimize(copy);
  }
}

void BM_RequestCacheHit(benchmark::State& state) {
  static const Cache cache(CacheSettings{64, std::chrono::seconds(60), std::nullopt, std::nullopt});
  asio::io_context io;
  // Every thread loads the key once before timing starts (a hit afterwards).
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto loader = constant_loader();
        (void)co_await cache.get(7, loader, {});
        for (auto _ : state) {
          auto copy = co_await cache.get(7, loader, {});
          benchmark::DoNotOptimize(copy);
        }
      },
      asio::detached);
  io.run();
}

void BM_ThousandReadersOfAMissingKey(benchmark::State& state) {
  double loads = 0;
  for (auto _ : state) {
    Cache cache(CacheSettings{64, std::chrono::seconds(60), std::nullopt, std::nullopt});
    asio::io_context io;
    std::atomic<int> runs{0};
    Cache::Loader loader = [&](Cache::Entry, runtime::CancellationToken) -> asio::awaitable<duskline::errors::AgentResult<std::string>> {
      ++runs;
      // One turn of the loop, so every reader arrives while the load runs.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return kValue;
    };
    for (int i = 0; i < 1000; ++i)
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await cache.get(1, loader, {})); }, asio::detached);
    io.run();
    loads = runs.load();
  }
  state.counters["loads"] = loads;
}

BENCHMARK(BM_SharedMutexMapHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RequestCacheHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThousandReadersOfAMissingKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
