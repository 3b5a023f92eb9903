// executor_bench [--scale F] [--only file|tree] [--reps N]
//
// The plan executor end to end: releases made by release_builder, the first
// installed and recorded in a real patch database, the plan to the second
// executed with the real chunk cache and download queue against a local
// nginx serving the second release. Page caches are warm on both sides, and
// so is free memory (see "Memory state" below).
//
// file: one 1 GiB file whose MiB blocks are in turn new and the blocks of
//   the installed 512 MiB file, so half of its bytes are read from the
//   installed file (all at new offsets) and half are downloaded; the plan's wall time (hashing and database work included)
//   against `cp` of the new file on the same disk, and the executor's peak
//   resident growth against the download queue's limit.
// tree: 10,000 files of mixed sizes (2 GiB): edits, growths, shrinks,
//   moves, deletions and new files; planning plus execution against
//   `rsync -a --inplace --delete` of the same change between two folders.
// --reps (default 3) repeats each figure, alternating the executor and cp
// (rsync for tree), and reports medians. --scale multiplies the sizes (and the file count of tree). The executor's
// timing summaries (patcher_SLICE_TIMING_SUMMARY, patcher_READ_TIMING_SUMMARY)
// and its chunk progress line (patcher_EXECUTOR_DIAG) go to stderr when
// switched on; with ORV_BENCH_LOG_ALL set, every event at INFO and above,
// stamped with the seconds since the update began (download timelines).
//
// Chunking: 16 / 64 / 256 KiB (min / average / max), version 4.
//
// Figures on the shared 8-core machine, file (this stop: cache copies stored
// in batches): executor / cp median 0.29 over 7 alternating figures (0.06-0.45;
// load average 4-7 from other builds; cp itself 0.2-2.3 s, as the page
// cache's write-back of other work allowed), executor 2.0-5.3 s; peak
// resident growth 321-339 MiB against the 256 MiB queue limit, 75 MiB
// against a 64 MiB limit (ORV_BENCH_QUEUE_MIB), so the excess grows with
// what the queue holds. Per run, reading the runs takes 1.0-2.0 s (download
// waits only in the first half second), the cache step 0.23-0.31 s (0.52 s
// with one write per chunk) and writing 0.3-1.1 s, most of it in the second
// half once the page cache throttles writers (118 slices of ~9 MiB, one
// after another).
// Waking threads (futexes, ~87,000 context switches per update) is still
// the largest item of the profile, then copying into the page cache. With
// under ~6 GB free on the disk the run fails (no space) instead.
// On another machine of the same kind (8 cores, AVX-512 without VAES, load
// average 2-6): executor 3.54 s against cp 0.58 s, executor / cp 0.20. Per
// slice, while the cache step has work (the first 512 MiB), reading the runs
// takes 16-20 ms (mostly waiting for the step's copies, read ahead and
// checked), the cache step 8-12 ms and writing 3-4 ms; afterwards writing
// takes 12-14 ms: writing into pages the file does not have yet runs at
// ~500-700 MiB/s there (dd into a new file 481 MB/s, over a cached one
// 2.0 GB/s), and the target's second half and the cache file are all new
// pages. Tried there and left out: reading back-to-back cached chunks as one
// run in one pool task (3.32 s against 3.54 s, a third fewer context
// switches, within the spread of lone runs, 2.9-4.2 s), and writing the
// cache step's copies while the runs are read (the time only moved into
// the read step, whose copies' read, check and write became the longest
// chain). At --scale 0.25 with a 64 MiB queue limit heaptrack saw the heap
// grow by at most 53 MiB during the update against 69 MiB resident: the rest
// is outside the heap (allocator retention, thread stacks).
//
// ORV_BENCH_IO_THREADS sets the number of threads that run the execution's
// io_context (default 1, as in patcher_tool; with 8 the update took 5.7-7.4 s
// against 2.7-6.3 s with 1 on the loaded machine of the stop that added it:
// nearly every hand-over between coroutines then wakes another thread).
// Later stop (same kind of machine, another engineer's 2-core build beside
// it, pinned to 6 cores): reading cached chunks into the slice without a pool
// hop (the page cache's bytes are copied on the calling thread) took a cached
// run from 0.44 ms to 0.04-0.08 ms on average; executor median 2.70 s against
// 2.95 s over 4 alternating runs each (cp 0.5-2.8 s in the same runs). The
// runs of a slice are now read one after another on the io thread, about
// 60 us each (mostly the copy of a downloaded chunk): 5-6 ms per slice, 10-20
// ms while the cache step's copies and writes share the memory. Writes into
// pages the page cache does not hold yet run at ~600 MB/s here (first touch
// of fresh memory: 570-990 MB/s against 5.9 GB/s for memset of touched
// memory), which is the second half's 11-18 ms per slice write and most of
// the cache step. Tried and left out: reading the next slice's cache copies
// while the slice before it runs (no change: the copies were not the long
// pole once cached reads stopped hopping).
// Stop after that (8-core VM with AVX-512/VAES, pinned to cores 0-2, load
// average 4-14 from other work; single alternating runs under `perf stat`
// with the update alone recorded). Before: executor 2.42-2.98 s (median 2.49
// of 7), cp 0.2-1.1 s, 86,600-88,100 page faults, 65,000-70,000 context
// switches, 5.2-6.2 s CPU, peak resident growth 327-335 MiB. After the three
// changes below: 1.80-3.19 s (median 2.37 of 8), 65,000-73,000 faults,
// 47,000-54,000 switches, 3.8-6.5 s CPU, resident growth 247-276 MiB; the
// bench's own --reps 3: executor 2.37 s (433 MiB/s), cp 0.22 s, ratio 0.09,
// 258 MiB against the 256 MiB limit. Time moves less than the counters: the
// runs' spread is larger than the gain.
// Most of a run is first touch of memory: this VM's host takes back pages
// the guest has left free for a few seconds, and touching one again costs
// ~8 us per 4 KiB (dd of 1 GiB into a new file: 410-500 MB/s after a 5 s
// pause, 4-5.4 GB/s right after the previous copy was deleted, which is what
// cp gets here). The executor touches ~1.1 GB of such memory per run: the
// target's new half (512 MiB; written at ~12 ms per slice, 750 ms of the
// run), the cache file (246 MB: evicted space is taken again; every one of
// its ~508 MiB of copies is needed, since each old block is overwritten
// before it is read, bar those of slice 0) and ~250 MiB anonymous (the
// queue's downloaded chunks). Per slice in the first half: runs 10 ms on the
// io thread while the cache copies are read ahead (1.6 ms read, 5.5 ms
// checks), cache step 5 ms; second half: runs 3 ms, write 12 ms.
// - New slice buffers get a capacity rounded up to a MiB: 8 were made per
//   run (each slice a few KiB longer than any kept one), now 2; faults
//   87,000 -> 75,000, switches 67,000 -> 57,000, median 2.49 -> 2.17 s (4 pairs).
// - Hash batches go to as many workers as the affinity mask allows (3), not
//   the machine's 8: switches 59-64,000 -> 50-53,000, CPU 5.0 -> 4.2 s, fewer
//   pool threads (faults -6,000), median 2.34 -> 2.05 s (4 pairs).
// - The cache step's checks start as one batch once all are read, not one
//   per MiB: switches -5,000, faster in 4 of 5 pairs (medians 2.33 / 2.31 s).
// Tried and left out: the completion loop storing what is queued before one
// wake-up of the worker and the readers (-1,000 to -2,000 switches, 2.04 and
// 2.18 s against 1.92 s twice); as a bound, no worker wake-up per completion
// at all saves only ~6,000 of 65,000 switches. Allocator settings (trim and
// mmap thresholds, top pad) left the faults as they were: the memory is
// touched once, not churned. Not done: the second half's slice writes could
// overlap the next slice's reads (~3 ms each), but that reorders events and
// cache consumption against a failed write; the multi-threaded io_context
// was not looked at.
// ORV_BENCH_JOBS sets the number of file plans that run at once (default 8),
// ORV_BENCH_QUEUE_MIB the download queue's limit in MiB (default 256).
// Profiling the update alone: with ORV_BENCH_PERF_CTL naming the control
// FIFO of `perf record --control fifo:FIFO -D -1`, recording is switched on
// for planning and execution only.
// Memory state: before each timed side (the update, cp, rsync) the bench now
// touches and frees anonymous memory of three times the file's size (the
// tree: of the changed bytes), so both start with recently used free pages
// (ORV_BENCH_WARM_MIB overrides the amount; 0 gives the old behaviour, where
// cp ran right after a 1 GiB copy was deleted and the update did not). Same
// kind of VM, cores 0,1,6, quiet: executor 1.32 s with the warm-up against
// 2.04 s without, cp 0.17-0.18 s either way (0.14 against 0.09); with other
// builds on the machine, medians of 3, warm-up against none: 1.53-1.79 s
// against 2.06-2.11 s (0.11-0.13 against 0.09-0.10).
// Where a warm run's time goes (patcher_SLICE_TIMING_SUMMARY): while the
// cache step has work (the first 64 slices) reading the runs takes ~7 ms a
// slice and the cache step ~6 ms; afterwards reading ~3.4 ms and writing
// ~1.5 ms. A file plan runs its slices one after another and a slice's reads
// of the installed file must follow the previous slice's write, so the
// copies of a slice add up: write 8 MiB (~1.3 ms at the 6.3 GB/s of pwrite
// into fresh page-cache pages), read 4 MiB of the installed file (~0.8 ms
// at ~5 GB/s), save 4 MiB into the cache and read it back later (~2.3 ms),
// copy 4 MiB of downloads (~0.4 ms): about 4.8 ms per slice, 0.6 s for the
// file, with every hash off the critical path. cp moves the bytes inside
// the kernel (copy_file_range) in 0.17-0.2 s, so this plan's update cannot
// come within 0.5x of cp here even with nothing but its copies left (~0.3x).

#include <optional>
#include <mutex>
#include <map>
#include <utility>  // before the asio headers, which use std::exchange
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/chunk_queue/rss_sampler.hpp"
#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/database/planning_input_read.hpp"
#include "patcher/patch/executor/plan/execute_plan.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "patcher/patch/planner/planner.hpp"
#include "patcher/tests/support/release_fixture.hpp"
#include "patcher-download/engine/download_engine.hpp"
#include "patcher-download/http/range_client.hpp"
#include "http/transport.hpp"
#include "patcher-download/layers/chunk_digests.hpp"
#include "platform/environment.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/run_awaitable.hpp"

namespace {

// Bench knobs come from the environment, read through the platform layer.
// The values are kept for the life of the process, so the pointers stay valid.
const char* bench_env(const char* name) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> values;
  std::lock_guard lock(mutex);
  auto [it, fresh] = values.try_emplace(name);
  if (fresh) it->second = platform::process_environment()(name);
  return it->second ? it->second->c_str() : nullptr;
}


namespace fs = std::filesystem;
namespace pp = patcher::patch;
namespace ex = pp::executor;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1048576.0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Prints the executor's summary lines: where a run's time went.
class SummarySink final : public runtime::log::Sink {
 public:
  void write(const runtime::log::Event& event) override {
    if (!all_ && event.target != "patcher::slice_timing" && event.target != "patcher::read_timing" &&
        event.target != "patcher::executor_diag" && event.target != "patcher::chunk_wait" &&
        event.target != "patcher::write_queue")
      return;
    std::string line = all_ ? fmt::format("{:.3f} {} ", seconds_since(start_), event.target) + event.message
                            : event.message;
    for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  // ORV_BENCH_LOG_ALL=1: every event at INFO and above, with seconds since the start.
  const bool all_ = bench_env("ORV_BENCH_LOG_ALL") != nullptr;
  const Clock::time_point start_ = Clock::now();
};

// Switches a waiting `perf record` on and off through its control FIFO.
class PerfWindow {
 public:
  PerfWindow() {
    if (const char* fifo = bench_env("ORV_BENCH_PERF_CTL")) control_ = std::fopen(fifo, "w");
    say("enable");
  }
  ~PerfWindow() {
    say("disable");
    if (control_) std::fclose(control_);
  }
  PerfWindow(const PerfWindow&) = delete;
  PerfWindow& operator=(const PerfWindow&) = delete;

 private:
  void say(const char* command) {
    if (!control_) return;
    std::fprintf(control_, "%s\n", command);
    std::fflush(control_);
  }
  std::FILE* control_ = nullptr;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  return testing_support::run_awaitable(io, std::move(aw));
}

// Runs `aw` on `threads` threads of one io_context, each with the caller's
// log context: one, as patcher_tool runs an update, or as many as the agent
// runs its io_context with.
template <class T>
T run_threaded(asio::io_context& io, asio::awaitable<T> aw, unsigned threads) {
  // A resume closure of an earlier run may still be dropped by a pool
  // thread after that run returned (the closure holds work until it is
  // destroyed). Dropping the io_context's last work stops it, and run()
  // would then return at once, leaving this run's coroutine queued forever.
  // So hold work first, and only then clear a stop that happened before.
  auto work = asio::make_work_guard(io);
  io.restart();
  auto result = asio::co_spawn(io, std::move(aw), asio::use_future);
  const auto logging = runtime::log::current();
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < threads; ++i)
    runners.emplace_back([&io, logging] {
      runtime::log::ContextGuard guard(logging);
      io.run();
    });
  auto out = result.get();
  work.reset();
  for (auto& t : runners) t.join();
  io.restart();
  return out;
}

unsigned io_threads() {
  if (const char* n = bench_env("ORV_BENCH_IO_THREADS")) return unsigned(std::max(1, std::atoi(n)));
  return 1;
}

void fill_random(std::string& s, std::mt19937_64& gen) {
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (std::size_t i = s.size() & ~std::size_t{7}; i < s.size(); ++i) s[i] = static_cast<char>(gen());
}

void write_file(const fs::path& path, const std::string& bytes, std::int64_t mtime_seconds) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  release_fixture::set_mtime_seconds(path, mtime_seconds);
}

bool same_tree(const fs::path& a, const fs::path& b) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(b)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const auto other = a / e.path().lexically_relative(b);
    if (!fs::exists(other) || fs::file_size(other) != e.file_size()) return false;
    std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
    std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
    while (x && y) {
      x.read(bx.data(), std::streamsize(bx.size()));
      y.read(by.data(), std::streamsize(by.size()));
      if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), std::size_t(x.gcount())) != 0) return false;
    }
  }
  std::size_t present = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) present += e.is_regular_file() ? 1 : 0;
  return present == files;
}

struct Figures {
  double plan_secs = 0;
  double execute_secs = 0;
  double remove_secs = 0;  // from the start of execution to the first file plan
  std::uint64_t peak_rss = 0;
  std::uint64_t queue_limit = 0;
  std::uint64_t download_chunks = 0;
  std::uint64_t chunk_entries = 0;
  bool ok = false;
};

// This VM's host takes back memory the guest has left free for a few
// seconds, and the first touch of such a page costs ~8 us per 4 KiB, so a
// run's time depended on what freed memory just before it: cp came right
// after the previous copy was deleted and got recycled pages, the update got
// whatever was left. Both sides now start alike: anonymous memory of three
// times the file's size is touched and freed just before each is timed.
// ORV_BENCH_WARM_MIB sets the amount (0: no warm-up, the old state).
std::size_t warm_bytes(std::size_t file_bytes) {
  if (const char* mib = bench_env("ORV_BENCH_WARM_MIB")) return std::size_t(std::atoll(mib)) << 20;
  return 3 * file_bytes;
}

void warm_free_memory(std::size_t bytes) {
  if (bytes == 0) return;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  auto* bytes_at = static_cast<volatile char*>(p);
  for (std::size_t i = 0; i < bytes; i += 4096) bytes_at[i] = 1;
  ::munmap(p, bytes);
}

// Installs `a`, records it, plans `b` and executes the plan; the install
// then holds `b`.
Figures update(const fs::path& work, const release_fixture::Release& a, const release_fixture::Release& b,
               const fs::path& install, std::size_t warm) {
  Figures f;
  runtime::log::ContextGuard logging({std::make_shared<runtime::log::Dispatcher>(
                                          runtime::log::Level::Info,
                                          std::vector<std::shared_ptr<runtime::log::Sink>>{std::make_shared<SummarySink>()}),
                                      nullptr});
  asio::io_context io;
  auto pool = std::make_shared<runtime::BlockingPool>(32);
  release_fixture::install_release(a, install);
  auto opened = run(io, pp::database::PatchDatabase::OpenWrite(work / "patch.db", {}, true, *pool));
  if (!opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().to_string().c_str());
    return f;
  }
  auto db = std::make_shared<pp::database::PatchDatabase>(std::move(*opened));
  for (auto& row : release_fixture::release_file_rows(a)) (void)run(io, db->UpdateFile(row));
  (void)run(io, db->UpdateFileChunks(release_fixture::release_chunk_rows(a)));

  content_services::NginxServer nginx(b.out, work / "nginx");
  warm_free_memory(warm);
  PerfWindow perf;
  const auto planning = Clock::now();
  pp::planner::PatchPlanner planner(db, b.reader, {}, *pool);
  auto planned = run(io, pp::planner::generate_plan_with_inputs(pp::database::PlanningInputDatabase{}, planner, {}));
  if (!planned) {
    std::fprintf(stderr, "plan: %s\n", planned.error().to_string().c_str());
    return f;
  }
  f.plan_secs = seconds_since(planning);
  auto plan = std::make_shared<const pp::planner::PatchPlan>(std::move(*planned));
  f.download_chunks = plan->download_chunk_ids.size();
  f.chunk_entries = plan->chunk_entries.size();

  runtime::CancellationToken operation;
  auto events = patcher::events::EventEmitter::create();
  // The remove phase ends where the first file plan starts.
  auto first_file = std::make_shared<std::optional<Clock::time_point>>();
  const auto registration = events->insert(patcher::events::make_handler([first_file](const patcher::events::PatchEvent& e) {
    if (std::holds_alternative<patcher::events::event::FileStarted>(e) && !*first_file) *first_file = Clock::now();
  }));
  auto scheduler = std::make_shared<pp::endpoint_groups::EndpointGroupScheduler>(
      pp::endpoint_groups::EndpointGroupMap{{0, {nginx.http_url("")}}});
  auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
  auto client = std::make_shared<patcher_download::HttpRangeClient>(transport, patcher_download::RangeClientOptions{});
  auto engine = std::make_shared<patcher_download::DownloadEngine>(client, patcher_download::DownloadEngineSettings{},
                                                                   operation, nullptr, pool, 2);
  auto cache = run(io, pp::chunk_cache::PatchChunkCache::create(*pool, platform::posix_file_system(), work / "cache", {}));
  if (!cache) return f;
  ex::PatchExecutor executor(ex::ExecutorConfig{}, events, *cache);
  ex::ExecutionInputs in;
  in.install_root = install;
  in.plan = plan;
  in.database = db;
  in.manifest = b.reader;
  in.operation_token = operation;
  in.pool = pool;
  in.downloads = {scheduler, engine, patcher_download::system_chunk_digests(), {}};
  if (const char* mib = bench_env("ORV_BENCH_QUEUE_MIB"))
    in.downloads.queue_config.max_queue_bytes = std::uint64_t(std::atoll(mib)) << 20;
  f.queue_limit = in.downloads.queue_config.max_queue_bytes;

  chunk_queue_bench::RssSampler rss;
  const auto executing = Clock::now();
  auto context = ex::set_up_execution(executor, std::move(in));
  if (!context) return f;
  ex::PlanRunOptions options;
  if (const char* jobs = bench_env("ORV_BENCH_JOBS")) options.job_concurrency = std::uint8_t(std::atoi(jobs));
  auto done = run_threaded(io, ex::execute_plan(executor, *context, options), io_threads());
  context->reset();
  f.execute_secs = seconds_since(executing);
  if (*first_file) f.remove_secs = std::chrono::duration<double>(**first_file - executing).count();
  f.peak_rss = rss.stop();
  if (!done) {
    std::string chain;
    for (const auto& layer : done.error().chain()) chain += (chain.empty() ? "" : ": ") + layer;
    std::fprintf(stderr, "execute: %s\n", chain.c_str());
    return f;
  }
  f.ok = true;
  return f;
}

double timed_command(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const auto r = testing_support::run_command(argv);
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
  return seconds_since(start);
}

const release_fixture::ReleaseOptions kChunking{"4", 16384, 65536, 262144};

void bench_file(const fs::path& work, double scale, int reps) {
  // The new file takes the old one's MiB blocks in turn with new ones, so
  // every old chunk moves and is read from the installed file.
  const std::size_t block = 1 << 20;
  const auto size = std::max(2 * block, std::size_t(double(1ull << 30) * scale) / (2 * block) * (2 * block));
  std::mt19937_64 gen(1);
  std::string v1(size / 2, '\0'), v2(size, '\0'), fresh(block, '\0');
  fill_random(v1, gen);
  for (std::size_t k = 0; k < size / (2 * block); ++k) {
    fill_random(fresh, gen);
    std::memcpy(v2.data() + 2 * k * block, fresh.data(), block);
    std::memcpy(v2.data() + (2 * k + 1) * block, v1.data() + k * block, block);
  }
  write_file(work / "v1/big.bin", v1, 1000);
  write_file(work / "v2/big.bin", v2, 2000);
  v1 = {};
  v2 = {};
  const auto a = release_fixture::build_release(work, work / "v1", work / "out1", kChunking);
  const auto b = release_fixture::build_release(work, work / "v2", work / "out2", kChunking);
  if (!a.reader || !b.reader) return;

  // Repetitions alternate ours and cp, so both see the same load; medians.
  const std::size_t warm = warm_bytes(size);
  std::vector<double> ours, cps, ratios;
  Figures f;
  bool same = true;
  for (int rep = 0; rep < reps; ++rep) {
    fs::remove_all(work / "install");
    fs::remove_all(work / "patch.db");
    fs::remove_all(work / "cache");
    fs::remove_all(work / "nginx");
    f = update(work, a, b, work / "install", warm);
    same = same && f.ok && same_tree(work / "install", work / "v2");
    fs::remove(work / "cp-copy.bin");
    warm_free_memory(warm);
    const double cp = timed_command({"cp", (work / "v2/big.bin").string(), (work / "cp-copy.bin").string()});
    ours.push_back(f.execute_secs);
    cps.push_back(cp);
    ratios.push_back(cp / f.execute_secs);
  }
  const double mib = double(size) / kMiB;
  const double exec_s = median(ours), cp_s = median(cps);
  std::printf("file: %.0f MiB, %llu chunk entries, %llu downloaded; result %s\n", mib,
              static_cast<unsigned long long>(f.chunk_entries), static_cast<unsigned long long>(f.download_chunks),
              same ? "equals the target" : "DIFFERS");
  std::printf("  medians of %d: executor %.2f s (%.0f MiB/s), plan %.2f s; cp %.2f s (%.0f MiB/s); executor / cp speed %.2f\n",
              reps, exec_s, mib / exec_s, f.plan_secs, cp_s, mib / cp_s, median(ratios));
  std::printf("  peak resident growth %.0f MiB (last run), queue limit %.0f MiB\n", double(f.peak_rss) / kMiB,
              double(f.queue_limit) / kMiB);
  fs::remove_all(work / "install");
}

void bench_tree(const fs::path& work, double scale, int reps) {
  const int count = std::max(10, int(10000 * scale));
  const double total = double(2ull << 30) * scale;
  std::mt19937_64 gen(2);
  // Log-uniform sizes from 1 KiB to 8 MiB, scaled to the total.
  std::vector<double> raw(count);
  double sum = 0;
  for (auto& r : raw) sum += (r = std::exp(std::uniform_real_distribution<double>(std::log(1024.0), std::log(8388608.0))(gen)));
  std::uint64_t bytes = 0, changed = 0;
  std::string content, extra;
  for (int i = 0; i < count; ++i) {
    content.resize(std::max<std::size_t>(1, std::size_t(raw[i] * total / sum)));
    fill_random(content, gen);
    bytes += content.size();
    const auto name = fmt::format("d{:02}/f{:05}.bin", i % 97, i);
    write_file(work / "v1" / name, content, 1000);
    switch (i % 20) {
      case 0:  // deleted
      case 1:
        changed += content.size();
        break;
      case 2: {  // moved
        write_file(work / "v2" / fmt::format("moved/f{:05}.bin", i), content, 1000);
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8: {  // a region rewritten
        extra.assign(std::min<std::size_t>(content.size(), 65536), '\0');
        fill_random(extra, gen);
        std::memcpy(content.data() + content.size() / 2 - extra.size() / 2, extra.data(), extra.size());
        changed += extra.size();
        write_file(work / "v2" / name, content, 2000);
        break;
      }
      case 9: {  // grows
        extra.assign(content.size() / 4 + 1, '\0');
        fill_random(extra, gen);
        changed += extra.size();
        write_file(work / "v2" / name, content + extra, 2000);
        break;
      }
      case 10:  // shrinks
        write_file(work / "v2" / name, content.substr(0, content.size() * 3 / 4), 2000);
        break;
      default:
        write_file(work / "v2" / name, content, 1000);
    }
  }
  for (int i = 0; i < count / 10; ++i) {  // new files
    content.resize(std::max<std::size_t>(1, std::size_t(raw[i] * total / sum)));
    fill_random(content, gen);
    changed += content.size();
    write_file(work / "v2" / fmt::format("new/n{:05}.bin", i), content, 2000);
  }
  const auto a = release_fixture::build_release(work, work / "v1", work / "out1", kChunking);
  const auto b = release_fixture::build_release(work, work / "v2", work / "out2", kChunking);
  if (!a.reader || !b.reader) return;

  const bool have_rsync = testing_support::run_command({"rsync", "--version"}).exit_code == 0;
  if (!have_rsync) std::printf("rsync is not installed (Debian package rsync): no comparison\n");
  // Repetitions alternate ours and rsync, so both see the same load; medians.
  const std::size_t warm = warm_bytes(changed);
  std::vector<double> ours, plans, executes, removes, rsyncs, ratios;
  Figures f;
  bool same = true;
  for (int rep = 0; rep < reps; ++rep) {
    for (const char* dir : {"install", "patch.db", "cache", "nginx", "rsync-copy"}) fs::remove_all(work / dir);
    f = update(work, a, b, work / "install", warm);
    same = same && f.ok && same_tree(work / "install", work / "v2");
    ours.push_back(f.plan_secs + f.execute_secs);
    plans.push_back(f.plan_secs);
    executes.push_back(f.execute_secs);
    removes.push_back(f.remove_secs);
    if (!have_rsync) continue;
    (void)testing_support::run_command({"cp", "-a", (work / "v1").string(), (work / "rsync-copy").string()});
    warm_free_memory(warm);
    rsyncs.push_back(timed_command(
        {"rsync", "-a", "--inplace", "--delete", (work / "v2").string() + "/", (work / "rsync-copy").string() + "/"}));
    ratios.push_back(ours.back() / rsyncs.back());
  }
  std::printf("tree: %d files, %.0f MiB, about %.0f MiB new; %llu chunk entries, %llu downloaded; result %s\n", count,
              double(bytes) / kMiB, double(changed) / kMiB, static_cast<unsigned long long>(f.chunk_entries),
              static_cast<unsigned long long>(f.download_chunks), same ? "equals the target" : "DIFFERS");
  std::printf("  medians of %d: executor %.2f s (plan %.2f s + execute %.2f s, of which %.2f s before the first file "
              "plan), peak resident growth %.0f MiB (last run)\n",
              reps, median(ours), median(plans), median(executes), median(removes), double(f.peak_rss) / kMiB);
  if (have_rsync)
    std::printf("  rsync -a --inplace --delete %.2f s; executor / rsync time %.2f\n", median(rsyncs), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  int reps = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--scale") scale = std::stod(argv[i + 1]);
    if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
    if (std::string_view(argv[i]) == "--reps") reps = std::max(1, std::stoi(argv[i + 1]));
  }
  if (only.empty() || only == "file") {
    testing_support::TempDir work("orv-executor-bench");
    bench_file(work.path(), scale, reps);
  }
  if (only.empty() || only == "tree") {
    testing_support::TempDir work("orv-executor-bench");
    bench_tree(work.path(), scale, reps);
  }
  return 0;
}
