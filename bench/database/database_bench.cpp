// Patch database throughput and cancellation figures (reported, not gated).

#include <benchmark/benchmark.h>

#include <thread>

#include "bench/database/bench_support.hpp"
#include "patcher/patch/database/patch_database.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using namespace patcher::patch;
using namespace patcher::patch::database;
using runtime::CancellationToken;

constexpr const char* kUpsert =
    "INSERT INTO chunks(path_id,offset,id,size) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(path_id,offset) DO UPDATE SET id=excluded.id,size=excluded.size";

// One transaction of 10,000 chunk-row upserts, as rows per second.
void BM_UpsertTransaction10k(benchmark::State& state) {
  boost::asio::io_context io;
  runtime::BlockingPool blocking(8);
  testing_support::TempDir dir("orv-bench-db");
  auto db = bench_db::run(io, PatchDatabase::OpenWrite(dir / "bench.db", {}, true, blocking));
  if (!db) {
    state.SkipWithError("open failed");
    return;
  }
  std::int64_t round = 0;
  for (auto _ : state) {
    auto tx = bench_db::run(io, db->BeginTransaction());
    auto written = bench_db::run(
        io, transaction::run(*tx, {}, [round](Connection& c, const CancellationToken&) -> PatcherResult<void> {
          auto stmt = c.prepare_cached(kUpsert);
          if (!stmt) return std::unexpected(PatcherError::Sqlite{stmt.error()});
          for (std::int64_t i = 0; i < 10'000; ++i) {
            std::vector<SqlValue> v{round, i * 4096, i + 1, std::int64_t{4096}};
            if (auto b = stmt->bind_all(v); !b) return std::unexpected(PatcherError::Sqlite{b.error()});
            if (auto e = stmt->execute(); !e) return std::unexpected(PatcherError::Sqlite{e.error()});
            stmt->reset();
          }
          return {};
        }));
    auto committed = bench_db::run(io, transaction::commit(std::move(*tx)));
    if (!written || !committed) state.SkipWithError("write failed");
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10'000,
                                                         benchmark::Counter::kIsRate);
  bench_db::run(io, PatchDatabase::close(std::move(*db)));
}
BENCHMARK(BM_UpsertTransaction10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time from firing the token to the Cancelled report of an endless query.
void BM_CancellationLatency(benchmark::State& state) {
  boost::asio::io_context io;
  runtime::BlockingPool blocking(8);
  testing_support::TempDir dir("orv-bench-db");
  auto db = bench_db::run(io, PatchDatabase::OpenWrite(dir / "bench.db", {}, true, blocking));
  if (!db) {
    state.SkipWithError("open failed");
    return;
  }
  double total_us = 0;
  for (auto _ : state) {
    CancellationToken token;
    std::chrono::steady_clock::time_point fired;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fired = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto r = bench_db::run(io, sqlite_pool::run(db->pool(), token, [](Connection& c, const CancellationToken&) {
      auto v = query_int64(c, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c");
      return PatcherResult<bool>(v.has_value());
    }));
    auto reported = std::chrono::steady_clock::now();
    canceller.join();
    if (r) state.SkipWithError("query was not cancelled");
    total_us += std::chrono::duration<double, std::micro>(reported - fired).count();
  }
  state.counters["cancel_latency_us"] = total_us / static_cast<double>(state.iterations());
  bench_db::run(io, PatchDatabase::close(std::move(*db)));
}
BENCHMARK(BM_CancellationLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
