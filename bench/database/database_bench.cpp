// Patch database throughput and cancellation figures (reported, not gated).

#include <benchmark/benchmark.h>

#include <thread>

#include "bench/database/bench_support.hpp"
#include "patcher/patch/database/consistency_scan.hpp"
#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/database/planning_input_read.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using namespace patcher::patch;
using namespace patcher::patch::database;
using runtime::CancellationToken;

// The conflict key is path_id with offset. The benchmark uses its round number as path_id, so each
// iteration adds 10,000 new keys instead of rewriting those of the round before.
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
            // The order matches ?1 to ?4: path_id, offset, id, size. In round 0, i = 2 binds 0,
            // 8192, 3 and 4096.
            std::vector<SqlValue> v{round, i * 4096, i + 1, std::int64_t{4096}};
            if (auto b = stmt->bind_all(v); !b) return std::unexpected(PatcherError::Sqlite{b.error()});
            if (auto e = stmt->execute(); !e) return std::unexpected(PatcherError::Sqlite{e.error()});
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next pass depends on this.
            stmt->reset();
          }
          return {};
        }));
    // Committing inside the timed loop makes its cost part of the reported rate.
    auto committed = bench_db::run(io, transaction::commit(std::move(*tx)));
    if (!written || !committed) state.SkipWithError("write failed");
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: 5 iterations
  // in 0.5 s give 100,000 rows per second.
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10'000,
                                                         benchmark::Counter::kIsRate);
  // Closing is itself a coroutine, so it must finish while io and blocking still exist and before
  // dir goes away.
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
    // A token stays cancelled once fired, so every iteration needs its own.
    CancellationToken token;
    std::chrono::steady_clock::time_point fired;
    std::thread canceller([&] {
      // The delay gives the query time to get going before the token fires. It also counts towards
      // the iteration time the library prints, so the latency is read from the counter instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fired = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto r = bench_db::run(io, sqlite_pool::run(db->pool(), token, [](Connection& c, const CancellationToken&) {
      // The recursion has no end condition, so the count never finishes by itself. The lambda
      // wraps even a failed query as a value, so the error expected below has to come from
      // sqlite_pool::run.
      auto v = query_int64(c, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c");
      return PatcherResult<bool>(v.has_value());
    }));
    // Taken before the join so that waiting for the thread to end is not counted. Reading fired is
    // sound only after the join, which orders the canceller's write before it.
    auto reported = std::chrono::steady_clock::now();
    canceller.join();
    if (r) state.SkipWithError("query was not cancelled");
    total_us += std::chrono::duration<double, std::micro>(reported - fired).count();
  }
  state.counters["cancel_latency_us"] = total_us / static_cast<double>(state.iterations());
  bench_db::run(io, PatchDatabase::close(std::move(*db)));
}
BENCHMARK(BM_CancellationLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A read database file with 1,000,000 healthy chunk rows over 1,000 files.
struct MillionRows {
  boost::asio::io_context io;
  runtime::BlockingPool blocking{8};
  testing_support::TempDir dir{"orv-bench-db"};
  std::shared_ptr<const PatchDatabase> db;

  MillionRows() {
    auto path = dir / "million.db";
    auto writer = bench_db::run(io, PatchDatabase::OpenWrite(path, {}, true, blocking));
    if (!writer) return;
    (void)bench_db::run(io, sqlite_pool::run(writer->pool(), {}, [](Connection& c, const CancellationToken&) {
      // k counts from 0, and every 1,000 values fill one file: i = 1500 becomes path_id 2, offset
      // 500 * 4096 = 2,048,000 and id 1501. Each file's chunks thus add up to the 1000 * 4096
      // bytes in its files row. The result is dropped here, but a short fill shows up in the row
      // counts the benchmarks check.
      auto r = c.execute_batch(
          "BEGIN;"
          "WITH RECURSIVE f(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM f WHERE i < 1000) "
          "INSERT INTO files SELECT i, 'file' || i, 1000 * 4096, 0, 0, '', 1, 1, 1, 1, 0 FROM f;"
          "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i < 999999) "
          "INSERT INTO chunks SELECT 1 + i / 1000, (i % 1000) * 4096, i + 1, 4096 FROM k;"
          "COMMIT;");
      return PatcherResult<bool>(r.has_value());
    }));
    // The writer is closed before the same path is opened for reading, so the benchmarks work on a
    // database with no writer of this fixture left open.
    bench_db::run(io, PatchDatabase::close(std::move(*writer)));
    auto reader = bench_db::run(io, PatchDatabase::OpenRead(path, {}, blocking));
    if (reader) db = *reader;
  }
  ~MillionRows() {
    if (db) {
      // close takes a mutable object while db points to a const one, hence the cast. owned keeps
      // the object alive until close has finished, after db has let go of it.
      auto owned = std::const_pointer_cast<PatchDatabase>(db);
      db.reset();
      bench_db::run(io, PatchDatabase::close(std::move(*owned)));
    }
  }
};

void BM_PlanningSnapshot1M(benchmark::State& state) {
  MillionRows fixture;
  if (!fixture.db) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto snap = bench_db::run(fixture.io, planning_input_read::read_planning_input_snapshot(PlanningInputDatabase{},
                                                                                          fixture.db, {}));
    if (!snap || snap->source_chunks.size() != 1'000'000) state.SkipWithError("snapshot failed");
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1'000'000, benchmark::Counter::kIsRate);
}
// With a fixed count the library does not call the function again with growing iteration counts,
// which would rebuild the million rows each time.
BENCHMARK(BM_PlanningSnapshot1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The scan's fast path and its exact query on the same healthy rows; the
// ratio is exact time over fast time.
void BM_ScanFastVersusExact(benchmark::State& state) {
  MillionRows fixture;
  if (!fixture.db) {
    state.SkipWithError("fixture failed");
    return;
  }
  double fast_s = 0, exact_s = 0;
  for (auto _ : state) {
    // Both variants run in every iteration, so the time the library prints covers the two
    // together; only the counters tell them apart.
    for (bool exact : {false, true}) {
      auto t0 = std::chrono::steady_clock::now();
      auto scan = bench_db::run(fixture.io, sqlite_pool::run(fixture.db->pool(), {},
                                                             [exact](Connection& c, const CancellationToken& t) {
                                                               return consistency_scan::execute(c, t, {.force_exact = exact});
                                                             }));
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Comparing the count makes sure that both variants covered all the rows, without which
      // their times could not be compared.
      if (!scan || scan->chunk_count != 1'000'000) state.SkipWithError("scan failed");
      (exact ? exact_s : fast_s) += s;
    }
  }
  double n = static_cast<double>(state.iterations());
  // Each iteration scans the million rows once per variant. With n = 2, fast_s = 0.5 and exact_s =
  // 2, the counters show 4,000,000 and 1,000,000 rows per second and a ratio of 4.
  state.counters["fast_rows_per_second"] = 1'000'000 * n / fast_s;
  state.counters["exact_rows_per_second"] = 1'000'000 * n / exact_s;
  state.counters["exact_over_fast"] = exact_s / fast_s;
}
BENCHMARK(BM_ScanFastVersusExact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
