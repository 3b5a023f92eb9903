// planner_bench [--files N] [--chunks K] [--share S] [--workers W] [--scaling] [--digest]
//                [--moved M] [--repeat R] [--fresh-memory] [--lookups]
// Plans a target of N files of K chunks each against an install holding the
// same files, of which a share S of the chunks (0.9 by default) is already in
// place; the rest is new (downloaded). The installation picture is handed to
// the planner as a ready snapshot, so the time is the planner's own (best of
// three, or of R with --repeat: the short runs of small sizes need more on a
// busy machine). Peak resident memory is printed at the end. Besides the wall
// time, the process CPU time of the planning call is printed: on a loaded
// machine it is the steadier figure, and with one worker it is the planner's
// own work. --digest prints a hash of every table and total of the plan, to
// show that a change keeps plans identical.
// --moved M (0 by default) takes a share M of the new chunks from another
// installed file instead, which brings local reads and file dependencies in.
// Freed memory is kept in the process for the next plan (see main), so that
// every size plans in memory it has used before; --fresh-memory leaves the
// allocator's defaults, under which large plans pay page faults every time.
//
// --scaling plans for N/10, N/3 and N files in rounds (R rounds, 9 by
// default, after one warm-up round that is not counted): in each round every
// size plans for about as long as the largest plans once (N/10 ten times,
// N/3 three times, interleaved), so that a change in the machine's load
// reaches all sizes alike. Per size it prints the median and the spread
// (least and greatest) of the wall and CPU times; the growth against
// n log n (n: chunks) is taken from the medians, and also per round (one
// round's large plan against the same round's small one), whose median and
// spread show how steady the figure is. All scenarios are held at once, so
// the peak resident figure of a scaling run is not the planner's alone.
// The machine's load is printed at the start and the end: on a shared
// machine, read the figures against it and compare ratios taken within one
// run (or alternating runs), never absolute times of different runs.
//
// --lookups times the chunk index asked for all of a target's chunks as one
// list (the planner's way: region by region for a large index) against
// batches of 8192 ids, R rounds alternating, and checks that both agree.
//
// Figures (one core, load 10-12 on 8 cores, runs alternating with the
// batch-by-batch lookups, 9 rounds, CPU-time medians): 100,000 files,
// 2,000,000 chunks: 0.21-0.23 s (0.24 s before), 103-117 ns per chunk,
// 488 MiB resident; against n log n the 100,000-file plan grows x1.05 and
// x1.08 over the 10,000-file one (round by round 0.93..1.23), from x1.15
// and x1.12 in the alternating runs. The whole-list lookup alone at
// 2,000,000 chunks takes 0.70-0.74 of the batches' time.
// On a quiet core (load 3.6-4 on 8 cores, four --scaling runs of 9
// rounds): 100,000 files in 0.19-0.24 s (97-119 ns per chunk); against
// n log n x0.98, x0.99, x1.02 and x1.00 from the medians, x1.00-1.02 round
// by round (spread 0.81..1.08); the 33,333-file plan x0.90-0.96.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <utility>  // before the asio headers
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <xxhash.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/manifest/path_id.hpp"
#include "patcher/patch/planner/planner.hpp"
#include "testing/support/run_awaitable.hpp"

namespace asio = boost::asio;
namespace pp = patcher::patch;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  return testing_support::run_awaitable(io, std::move(aw));
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "planner_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::int32_t kChunkSize = 65536;

struct Scenario {
  std::shared_ptr<const pp::PatchManifestReader> target;
  std::shared_ptr<const std::vector<pp::database::FileRow>> rows;
  std::vector<pp::database::SourceChunkRow> chunks;
  std::uint64_t chunk_count = 0;
};

Scenario make_scenario(std::uint64_t files, std::uint64_t per_file, double share, double moved) {
  std::mt19937_64 rng(files * 1000003 + per_file);
  std::bernoulli_distribution keep(share);
  std::bernoulli_distribution move(moved);
  pp::Manifest m;
  m.chunking_parameters.push_back({0, 4, 16384, 65536, 262144});
  m.bundles.push_back(pp::Bundle{1, 0, {}});
  constexpr std::uint64_t kDirectories = 100;
  for (std::uint64_t d = 0; d < kDirectories; ++d) {
    const std::string name = fmt::format("d{:03}", d);
    m.directories.push_back({pp::stored_path_id("Game/" + name), pp::stored_path_id("Game"), name});
  }
  m.directories.push_back({pp::stored_path_id("Game"), 0, "Game"});
  auto rows = std::make_shared<std::vector<pp::database::FileRow>>();
  Scenario s;
  std::uint64_t next_id = 1;
  auto fresh = [&] {
    const std::uint64_t id = next_id++ * 0x9E3779B97F4A7C15ull;
    m.bundles[0].chunks.push_back({static_cast<std::int64_t>(id), kChunkSize / 2, kChunkSize});
    return static_cast<std::int64_t>(id);
  };
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::uint64_t d = i % kDirectories;
    const std::string rel = fmt::format("Game/d{:03}/file{:07}.bin", d, i);
    pp::File f;
    f.id = static_cast<std::int64_t>(i + 1);
    f.directory_id = pp::stored_path_id(fmt::format("Game/d{:03}", d));
    f.name = fmt::format("file{:07}.bin", i);
    f.size = per_file * kChunkSize;
    const std::int64_t path_id = pp::stored_path_id(rel);
    for (std::uint64_t k = 0; k < per_file; ++k) {
      const std::int64_t installed = fresh();
      s.chunks.push_back({path_id, static_cast<std::int64_t>(k * kChunkSize), installed});
      if (keep(rng)) {
        f.chunk_ids.push_back(installed);
      } else if (moved > 0 && !s.chunks.empty() && move(rng)) {
        f.chunk_ids.push_back(s.chunks[std::uniform_int_distribution<std::size_t>(0, s.chunks.size() - 1)(rng)].id);
      } else {
        f.chunk_ids.push_back(fresh());
      }
    }
    rows->push_back({path_id, rel, static_cast<std::int64_t>(f.size), 0, 0, "", 4, 16384, 65536, 262144, 0});
    m.files.push_back(std::move(f));
  }
  // The database's order: ascending (signed) path id, then offset.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.path_id < b.path_id; });
  std::sort(s.chunks.begin(), s.chunks.end(),
            [](const auto& a, const auto& b) { return std::pair(a.path_id, a.offset) < std::pair(b.path_id, b.offset); });
  s.chunk_count = files * per_file;
  s.rows = std::move(rows);
  s.target = std::make_shared<const pp::PatchManifestReader>(pp::PatchManifestReader::loaded({}, std::move(m)));
  return s;
}

// Field by field, so that padding never reaches the hash.
class PlanDigest {
 public:
  PlanDigest() : state_(XXH64_createState()) { XXH64_reset(state_, 0); }
  ~PlanDigest() { XXH64_freeState(state_); }
  PlanDigest(const PlanDigest&) = delete;
  PlanDigest& operator=(const PlanDigest&) = delete;

  void add(std::uint64_t v) { XXH64_update(state_, &v, sizeof v); }
  void add(const std::string& s) {
    add(s.size());
    XXH64_update(state_, s.data(), s.size());
  }
  std::uint64_t value() const { return XXH64_digest(state_); }

 private:
  XXH64_state_t* state_;
};

std::uint64_t digest_of(const pp::planner::PatchPlan& p) {
  PlanDigest d;
  auto ids = [&](const std::vector<std::uint64_t>& v) {
    d.add(v.size());
    for (std::uint64_t x : v) d.add(x);
  };
  ids(p.target_file_indices);
  d.add(p.remove_plans.size());
  for (const auto& r : p.remove_plans) {
    d.add(r.target), d.add(r.chunk_ref_start), d.add(r.chunk_ref_count), d.add(r.parent_path_id);
  }
  d.add(p.file_plans.size());
  for (const auto& f : p.file_plans) {
    d.add(f.path_id), d.add(f.manifest_file_index), d.add(f.chunk_ref_start), d.add(f.chunk_ref_count);
    d.add(f.dependency_start), d.add(f.dependency_count), d.add(f.slice_start), d.add(f.slice_count);
  }
  d.add(p.chunk_entries.size());
  for (const auto& e : p.chunk_entries) d.add(e.chunk_id), d.add(e.source), d.add(e.size);
  d.add(p.internal_chunk_sources.size());
  for (const auto& i : p.internal_chunk_sources) d.add(i.path_id), d.add(i.offset);
  d.add(p.slice_plans.size());
  for (const auto& s : p.slice_plans) d.add(s.offset), d.add(s.length), d.add(s.chunk_entry_start), d.add(s.chunk_entry_count);
  d.add(p.chunk_ref_records.size());
  for (const auto& c : p.chunk_ref_records) d.add(c.chunk_id), d.add(c.ref_count);
  ids(p.dependency_path_ids);
  ids(p.download_chunk_ids);
  d.add(p.directories.size());
  for (const auto& dir : p.directories) d.add(dir.name), d.add(static_cast<std::uint64_t>(dir.parent_index));
  for (std::uint64_t total :
       {p.download_compressed_bytes, p.download_uncompressed_bytes, p.download_chunk_count, p.internal_read_bytes,
        p.internal_read_count, p.write_bytes, p.write_chunk_count, p.slice_count, p.file_plan_count, p.cache_read_bytes,
        p.cache_read_count, p.cache_fill_bytes, p.cache_fill_count, p.removed_file_bytes, p.removed_file_count,
        p.removed_directory_count, p.existing_file_bytes, p.selected_file_bytes}) {
    d.add(total);
  }
  return d.value();
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double system_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
  std::uint64_t digest = 0;
  long faults = 0;  // minor page faults of the planning call
  double system = 0;  // the kernel's share of the CPU time (page faults, mostly)
};

Timing plan_seconds(asio::io_context& io, runtime::BlockingPool& pool, const Scenario& s, std::size_t workers,
                    std::uint64_t* downloads) {
  auto db = run(io, pp::database::PatchDatabase::OpenRead("", {}, pool));
  if (!db) die(db.error().to_string());
  std::shared_ptr<const pp::database::PatchDatabase> handle = *db;
  pp::planner::PlannerSettings settings;
  settings.worker_limit = workers;
  pp::planner::PatchPlanner planner(handle, s.target, settings, pool);
  pp::database::PlanningInputSnapshot snapshot{{handle, s.rows}, s.chunks};
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  const long faults_start = minor_faults();
  const double system_start = system_seconds();
  auto plan = run(io, pp::planner::generate_plan_with_inputs(std::move(snapshot), planner, {}));
  const double cpu = process_cpu_seconds() - cpu_start;
  const long faults = minor_faults() - faults_start;
  const double system = system_seconds() - system_start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!plan) die(plan.error().to_string());
  *downloads = plan->download_chunk_count;
  return {seconds, cpu, digest_of(*plan), faults, system};
}

Timing best_of(int repeat, asio::io_context& io, runtime::BlockingPool& pool, const Scenario& s, std::size_t workers,
               std::uint64_t* downloads) {
  Timing best = plan_seconds(io, pool, s, workers, downloads);
  for (int i = 1; i < repeat; ++i) {
    const Timing t = plan_seconds(io, pool, s, workers, downloads);
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
    best.faults = std::min(best.faults, t.faults);
    best.system = std::min(best.system, t.system);
    if (t.digest != best.digest) die("two plans of one scenario differ");
  }
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double n_log_n(double chunks) { return chunks * std::log2(chunks); }

struct Spread {
  double median = 0, least = 0, greatest = 0;
};

Spread spread_of(const std::vector<double>& v) {
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// Rounds of one plan per size, smallest first; see the note at the top.
void run_scaling(asio::io_context& io, runtime::BlockingPool& pool, std::uint64_t files, std::uint64_t per_file,
                 double share, double moved, std::size_t workers, bool digest, int rounds) {
  const std::vector<std::uint64_t> sizes{std::max<std::uint64_t>(1, files / 10), std::max<std::uint64_t>(1, files / 3),
                                         files};
  std::vector<Scenario> scenarios;
  for (std::uint64_t n : sizes) scenarios.push_back(make_scenario(n, per_file, share, moved));
  std::vector<std::vector<Timing>> runs(sizes.size());
  std::vector<std::uint64_t> downloads(sizes.size());
  // Within a round a size plans about as often as it takes to plan as long
  // as the largest size once, the plans of all sizes interleaved; the
  // round's figure of a size is the median of its plans. A short plan is
  // easily caught by a moment of load; many of them spread over the round
  // see the same load as the large plan.
  std::vector<std::size_t> plans_per_round;
  for (const Scenario& s : scenarios) {
    plans_per_round.push_back(std::max<std::uint64_t>(1, scenarios.back().chunk_count / std::max<std::uint64_t>(1, s.chunk_count)));
  }
  const std::size_t most = *std::max_element(plans_per_round.begin(), plans_per_round.end());
  for (int round = -1; round < rounds; ++round) {
    std::vector<std::vector<Timing>> in_round(sizes.size());
    for (std::size_t j = 0; j < most; ++j) {
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (j >= plans_per_round[k]) continue;
        const Timing t = plan_seconds(io, pool, scenarios[k], workers, &downloads[k]);
        if (!in_round[k].empty() && in_round[k].front().digest != t.digest) die("two plans of one scenario differ");
        in_round[k].push_back(t);
      }
    }
    if (round < 0) continue;  // warm-up
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      std::vector<double> wall, cpu, system;
      for (const Timing& t : in_round[k]) wall.push_back(t.wall), cpu.push_back(t.cpu), system.push_back(t.system);
      Timing t = in_round[k].front();
      t.wall = median(wall), t.cpu = median(cpu), t.system = median(system);
      runs[k].push_back(t);
    }
  }
  auto column = [&](std::size_t k, double Timing::*field) {
    std::vector<double> v;
    for (const Timing& t : runs[k]) v.push_back(t.*field);
    return v;
  };
  const double base_chunks = static_cast<double>(scenarios.front().chunk_count);
  const Spread base_wall = spread_of(column(0, &Timing::wall));
  const Spread base_cpu = spread_of(column(0, &Timing::cpu));
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const double c = static_cast<double>(scenarios[k].chunk_count);
    const Spread wall = spread_of(column(k, &Timing::wall));
    const Spread cpu = spread_of(column(k, &Timing::cpu));
    const Spread system = spread_of(column(k, &Timing::system));
    // Growth against n log n from the smallest size, from the medians.
    const double growth = n_log_n(base_chunks) / n_log_n(c);
    std::printf("files %8llu  chunks %9llu  downloads %8llu  workers %zu  rounds %d of %zu plans\n"
                "  wall %.4f s (%.4f..%.4f)  %.0f ns/chunk  (t / n log n) x%.2f\n"
                "  cpu  %.4f s (%.4f..%.4f)  %.0f ns/chunk  (t / n log n) x%.2f  (kernel %.4f s)\n",
                static_cast<unsigned long long>(sizes[k]), static_cast<unsigned long long>(scenarios[k].chunk_count),
                static_cast<unsigned long long>(downloads[k]), workers, rounds, plans_per_round[k], wall.median, wall.least, wall.greatest,
                wall.median / c * 1e9, wall.median / base_wall.median * growth, cpu.median, cpu.least, cpu.greatest,
                cpu.median / c * 1e9, cpu.median / base_cpu.median * growth, system.median);
    if (k > 0) {
      // The same figure round by round: how steady it is under the machine's load.
      std::vector<double> wall_rounds, cpu_rounds;
      for (std::size_t r = 0; r < runs[k].size(); ++r) {
        wall_rounds.push_back(runs[k][r].wall / runs[0][r].wall * growth);
        cpu_rounds.push_back(runs[k][r].cpu / runs[0][r].cpu * growth);
      }
      const Spread w = spread_of(wall_rounds);
      const Spread p = spread_of(cpu_rounds);
      std::printf("  per round: wall x%.2f (%.2f..%.2f)  cpu x%.2f (%.2f..%.2f)\n", w.median, w.least, w.greatest,
                  p.median, p.least, p.greatest);
    }
    if (digest) std::printf("plan digest %016llx\n", static_cast<unsigned long long>(runs[k].front().digest));
  }
}

// --lookups: the chunk index asked for every chunk of the target, as one
// list (region by region of the index) against batches of 8192 ids (each
// read at random), R rounds alternating, medians and the ratio.
void run_lookups(const Scenario& s, int rounds) {
  const auto index = s.target->chunk_index();
  std::vector<std::int64_t> ids;
  for (const pp::File& f : s.target->manifest().files) ids.insert(ids.end(), f.chunk_ids.begin(), f.chunk_ids.end());
  std::vector<pp::ManifestChunkIndex::Found> whole(ids.size()), batched(ids.size());
  std::vector<double> whole_s, batched_s;
  auto seconds = [](auto fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int r = 0; r < rounds; ++r) {
    whole_s.push_back(seconds([&] { index->find_sizes(ids, whole); }));
    batched_s.push_back(seconds([&] {
      constexpr std::size_t kBatch = 8192;
      for (std::size_t at = 0; at < ids.size(); at += kBatch) {
        const std::size_t n = std::min(kBatch, ids.size() - at);
        index->find_sizes(std::span(ids).subspan(at, n), std::span(batched).subspan(at, n));
      }
    }));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (whole[i].entry != batched[i].entry || whole[i].uncompressed_size != batched[i].uncompressed_size) {
        die("the two lookups disagree");
      }
    }
  }
  const double w = median(whole_s), b = median(batched_s);
  std::printf("lookups %9zu  index %9zu  whole list %.4f s (%.1f ns/id)  batches %.4f s (%.1f ns/id)  ratio %.2f\n",
              ids.size(), index->size(), w, w / static_cast<double>(ids.size()) * 1e9, b,
              b / static_cast<double>(ids.size()) * 1e9, w / b);
}

// The machine's load (run queue over 1, 5 and 15 minutes): figures taken
// on a busy machine are read against it.
void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load %s %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t files = 10000, per_file = 20;
  double share = 0.9;
  double moved = 0;
  std::size_t workers = 1;
  bool scaling = false;
  bool digest = false;
  int repeat = 3;
  bool repeat_given = false;
  bool keep_memory = true;
  bool lookups = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--files") files = std::stoull(value());
    else if (a == "--chunks") per_file = std::stoull(value());
    else if (a == "--share") share = std::stod(value());
    else if (a == "--moved") moved = std::stod(value());
    else if (a == "--workers") workers = std::stoull(value());
    else if (a == "--scaling") scaling = true;
    else if (a == "--digest") digest = true;
    else if (a == "--fresh-memory") keep_memory = false;
    else if (a == "--lookups") lookups = true;
    else if (a == "--repeat") repeat = std::max(1, std::stoi(value())), repeat_given = true;
    else die("unknown argument " + a);
  }
  // Every plan's memory stays with the process for the next plan: one heap
  // for all threads (the planner runs on pool threads), no memory handed
  // back to the kernel and no large block mapped on its own.
  // Otherwise plans of small sizes reuse their freed memory, while the large
  // blocks of a large plan come fresh from the kernel (page faults) every
  // time, which would weigh on the large sizes only.
  if (keep_memory) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, -1);
  }
  asio::io_context io;
  runtime::BlockingPool pool{16};
  print_load("at start");
  if (lookups) {
    run_lookups(make_scenario(files, per_file, share, moved), repeat_given ? repeat : 9);
  } else if (scaling) {
    run_scaling(io, pool, files, per_file, share, moved, workers, digest, repeat_given ? repeat : 9);
  } else {
    const Scenario s = make_scenario(files, per_file, share, moved);
    std::uint64_t downloads = 0;
    const Timing best = best_of(repeat, io, pool, s, workers, &downloads);
    const double c = static_cast<double>(s.chunk_count);
    std::printf("files %8llu  chunks %9llu  downloads %8llu  workers %zu  plan %.3f s  %.0f ns/chunk"
                "  |  cpu %.3f s  %.0f ns/chunk (kernel %.3f s)  |  page faults %.3f per chunk\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(s.chunk_count),
                static_cast<unsigned long long>(downloads), workers, best.wall, best.wall / c * 1e9, best.cpu,
                best.cpu / c * 1e9, best.system, static_cast<double>(best.faults) / c);
    if (digest) std::printf("plan digest %016llx\n", static_cast<unsigned long long>(best.digest));
  }
  print_load("at end");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident %.1f MiB (scenario included)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
