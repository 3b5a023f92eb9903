// End-to-end throughput of the download engine (verification and zstd
// decompression included) against curl fetching the same byte ranges from the
// same local nginx in the same run. Reported as engine/curl bytes per second,
// and, for one decompression at a time, against one core running `zstd -d`
// on the same frames plus the chunk digest over their decompressed bytes.
//
// ORV_BENCH_DOWNLOAD_MIB sets the bundle bytes served (default 1024),
// ORV_BENCH_DOWNLOAD_REPS the repetitions per argument (default 5),
// ORV_BENCH_DOWNLOAD_IN_FLIGHT the requests in flight (default the engine's). Each
// repetition runs curl (--parallel-max at the engine's max_in_flight, one
// multi handle, the same ranges), the engine, the bare work on one thread of
// this process and `zstd -d` back to back; the figures are medians of the
// per-repetition ratios. engine_cores_used is the
// process's CPU time over the engine's wall time.
//
// engine_runqueue_wait_threads counts the engine's threads that had work and
// no core (its own threads beyond the cores allowed included),
// other_cores_busy the allowed cores everything else kept busy meanwhile
// (nginx too), compute_floor_MiB_per_core the bare one-shot decompression
// and digest on one thread of this process (run in every repetition, next
// to the engine's run, so that both meet the same load and the same state
// of the caches they share with other work), and floor_cores_for_0.9x_curl
// the cores even an engine doing nothing else would need for 0.9x curl.
// ORV_BENCH_DOWNLOAD_QUIET=N starts each repetition once at most N other
// threads have run for half a second.
//
// The rows blake3/N verify with the digest that names chunks in the current
// chunking version, sha256/N with the older SHA-256; N is the decompression
// concurrency. The `zstd -d` reference adds the same digest as its row.
//
// 512 MiB served (340 MiB requested), 3 repetitions per process, processes
// of this build and of the one before alternating, under `taskset -c 2-7`
// (6 cores) on a machine at load average 12-14 (others kept 4-5.5 of the 6
// cores busy, so curl itself reached only 0.4-0.8 GiB/s instead of 1.1-1.5):
//   row        engine MiB/s  curl MiB/s  x curl  x one core  engine cores  MiB/s per core  switches/MiB
//   blake3/1        254          594      0.44      1.38        1.05           272             24
//   blake3/8        396          618      0.70      2.40        1.48           273             17
//   blake3/16       466          637      0.77      3.18        1.70           290             18
//   sha256/1        146          560      0.25      1.25        0.83           166             24
//   sha256/8        325          774      0.54      3.58        2.06           188             18
// The build before, in the same runs: blake3/8 0.77x at 266 MiB/s per core,
// sha256/8 0.55x at 151, 31-38 context switches per MiB, 26-48 request
// threads at the peak (at load 5-11 it moved 176-219 MiB/s per core against
// 247-251 now). Peak threads now: 24 request threads (max_in_flight), the
// decompression threads asked for and 4 driver threads.
// Where the time goes (perf, blake3/8): zstd takes 38 % and BLAKE3 (the
// chunker's 16-lane code) 19 % of the engine's CPU time, so the bare work is
// 58 %; one thread doing nothing else moves 567-591 MiB/s of received bytes
// (BLAKE3 35 % of that; SHA-256 takes 70 % of 260 MiB/s). The driver threads
// take 23 % (recv 8 %, the copy out of libcurl's buffer 3 %, event loop,
// timers and libcurl 5 %), the request threads 9 %, and waking, zero-filling
// and faulting in output buffers on the decompression threads 10 %; nginx
// used another 14 % on top. So 0.9x curl's 1.1-1.5 GiB/s needs 3.5-4.8
// cores of engine at 280 MiB/s per core (1.8-2.4 of bare work): within the
// 6 allowed on a quiet machine, but the loaded one gave it 1.0-2.1.
//
// On quiet cores (the same `taskset -c 2-7`, others keeping 0.3-0.6 of them
// busy, load average 4-5, 1 GiB served, 5 repetitions):
//   row        x curl  x one core  engine cores  MiB/s per core  curl MiB/s
//   blake3/1    0.31      1.36        1.45           327           1551
//   blake3/8    1.02      4.03        4.32           331           1395
//   blake3/8    1.07      4.74        4.53           319           1291   (second run)
//   blake3/16   0.95      4.02        4.48           345           1623
//   sha256/8    0.69      5.14        5.12           200           1539
// With SHA-256 the engine would need 6.9 cores for 0.9x curl (it had 6).
//
// Against the cores' bare work (ratio_to_floor_per_core_used: the engine's
// MiB per core used over one thread's one-shot zstd plus digest), blake3/4,
// 256 MiB, 3 repetitions, `taskset -c 11-14`, load 11-15: 0.64-0.70 (floor
// 363-388 MiB/s per core, engine 248-273). Where the engine's CPU goes
// (perf, by thread): decompression threads 80 % (zstd 40, BLAKE3 33, the
// rest wake-ups, faults and joining frames that straddle blocks), driver
// threads 16 % (the copy out of libcurl's buffer 3.1-3.6, the socket's copy
// 1.9-2.3, the rest TCP, libcurl, the event loop and waking readers),
// request threads 4 % (waits). So 74 % is the bare work, which itself runs
// about a tenth slower than on one thread with its input at hand; receiving
// through libcurl costs at least the driver threads' share, which alone
// keeps the ratio below 0.9. A transfer pausing 1 MiB ahead of its reader
// instead of 8 MiB moved these figures less than their spread (alternating, same load:
// 0.65-0.68-0.71 against 0.70-0.70-0.70, 251-264-273 MiB/s per core against
// 256-268-268).
//
// The same row on 3 cores (`taskset -c 12-14`, 4 decompression threads,
// 256 MiB, 3 repetitions, the floor measured in every repetition), 5
// processes of each build alternating, load 5-7, others keeping about one
// of the 3 cores busy: before the queue and transport changes of this
// file's history 0.41-0.46-0.47 (196 MiB/s per core, 308 MiB/s, 20 context
// switches per MiB), after them 0.47-0.51-0.65 (221 MiB/s per core, 402
// MiB/s, 16 per MiB); those figures include a shortcut taken back since
// (a finished transfer's handle given back on the reader's thread, about
// 0.02 of the ratio: the driver still touched the transfer after the reader
// could free it). Where the engine's CPU goes now (perf, by thread):
// decompression threads 66 % (zstd 40, BLAKE3 17, scheduling 5, faults
// 1.5), driver threads 19 % (the socket's copy 6.4, wake-ups and scheduling
// 4.5, the copy out of libcurl's buffer 1.6, faults 1.3), request threads
// 6 % (waits), the rest unattributed. The bare work runs about 14 % slower
// than the floor's; the futex calls that remain are a third fewer, mostly
// each request's wait for its last frames, the decompression queue and
// the readers' wait for received blocks. Keeping 32 MiB of idle output
// buffers and 96 idle receive blocks instead of 8 MiB and 32 moved nothing
// beyond the spread (0.44-0.51-0.56 against 0.46-0.52-0.59).
//
// Since the process has one zstd context, locked for each frame, and a range
// keeps at most decompress_concurrency frames unfinished and joins them
// before the next range (before: a pool of contexts, and up to twice the
// threads' frames per response running on across ranges), the same row
// (`taskset -c 11-13`, 256 MiB, 3 repetitions, processes alternating, load
// 5.5-6.4) moves about as much per core and less in all, the frames taking
// the one context in turn: ratio_to_floor_per_core_used 0.53-0.58-0.59
// against 0.51-0.63-0.64, 239-261-267 MiB/s per core against 237-254-263,
// 389-408-436 MiB/s against 606-663-691, 1.6 cores used against 2.6. blake3/1
// is unchanged (0.58-0.60-0.63 against 0.58-0.59-0.66, load 8.6-10). Tried
// beside it and dropped, no gain beyond the spread (alternating pairs, same
// row): two decompression threads instead of four (0.56-0.57-0.64 against
// 0.51-0.67-0.70); the reader running a frame not yet started itself when it
// must wait for it (0.47-0.54-0.56 against 0.49-0.57-0.62); the reader
// running inline the frame it would wait for next, which saved pool wake-ups
// but added waits for the context (0.55-0.57-0.67 against 0.60-0.61-0.62,
// 30 context switches per MiB against 24); a one-shot call for a frame in one
// received piece (0.52-0.54-0.58 against 0.52-0.55-0.57).
// blake3/1 with its one frame at a time decompressed on the reading thread
// itself instead of a pool thread it waits for (3 processes each,
// alternating, `taskset -c 11-14`, 256 MiB): 0.53-0.54-0.72 against
// 0.62-0.65-0.65, 116-117-118 MiB/s against 123-125-130; dropped.

#include <optional>
#include <mutex>
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>
#include <fstream>
#include <sstream>
#include <random>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include <sched.h>
#include <unistd.h>
#include <time.h>

#include <sys/resource.h>

#include <fmt/format.h>

#include "patcher-download/engine/download_engine.hpp"
#include "platform/environment.hpp"
#include "runtime/processors.hpp"
#include "http/transport.hpp"
#include "patcher-download/layers/chunk_digests.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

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

using namespace patcher_download;

// The chunk digests a release names its chunks by: BLAKE3 in the current
// chunking version, SHA-256 in an older one.
constexpr std::uint8_t kBlake3 = 4, kSha256 = 2;
constexpr std::uint8_t kDigestKinds[] = {kBlake3, kSha256};

// Context switches of this process's threads, voluntary and forced.
long process_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

long process_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// CPU time of this process, or of its children that have ended (curl, zstd).
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::size_t allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Time this process's threads have spent runnable but waiting for a core, in
// seconds (the second field of each thread's schedstat). Over a run's wall
// time: how many of its threads on average had work and no core to run it,
// that is how much of the shortfall in cores the machine's load explains.
double runqueue_wait_seconds() {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t run = 0, wait = 0;
    if (in >> run >> wait) total += static_cast<double>(wait) / 1e9;
  }
  return total;
}

// Busy seconds of the cores this process may run on, all processes
// together (/proc/stat; idle and I/O wait left out).
double allowed_cores_busy_seconds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  std::ifstream in("/proc/stat");
  std::string line;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double busy = 0;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set))
      busy += static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
  }
  return busy;
}

// Threads running on the machine now, this one included (/proc/stat).
int machine_running_threads() {
  std::ifstream in("/proc/stat");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "procs_running" && in >> value) return static_cast<int>(value);
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// With ORV_BENCH_DOWNLOAD_QUIET=N, a repetition starts only once no more
// than N other threads have been running on the machine for half a second
// (sampled every 50 ms), or after two minutes of waiting. Returns the most
// others seen in the last samples.
int wait_for_quiet() {
  const char* env = bench_env("ORV_BENCH_DOWNLOAD_QUIET");
  if (!env) return machine_running_threads() - 1;
  const int limit = std::atoi(env);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int calm = 0, worst = 0;
  while (calm < 10 && std::chrono::steady_clock::now() < give_up) {
    const int others = machine_running_threads() - 1;
    if (others <= limit) {
      worst = calm == 0 ? others : std::max(worst, others);
      ++calm;
    } else {
      calm = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return calm < 10 ? machine_running_threads() - 1 : worst;
}

std::int64_t chunk_id(const ChunkDigestFactory& digests, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  auto digest = digests(kind);
  digest->update(bytes);
  return digest->finish();
}

struct Chunk {
  std::int64_t id;
  std::uint64_t offset, stored, size;
};

struct World {
  testing_support::TempDir dir{"orv-download-bench"};
  std::vector<std::vector<Chunk>> bundles;
  std::unique_ptr<content_services::NginxServer> nginx;
  std::vector<RangeRequest> requests;
  std::uint64_t request_bytes = 0;
  // The expected chunk ids of every segment, one map per digest kind: the
  // segment ids are the same in both, so the requests serve either.
  std::map<std::uint8_t, SpecMap> specs;
  std::map<std::uint8_t, double> digest_seconds;  // the chunk digest over every requested chunk, one thread
  std::map<std::uint8_t, double> digest_cpu_seconds;  // the same, in CPU time
  std::uint64_t uncompressed_bytes = 0;  // of the requested chunks

  World() {
    const char* env = bench_env("ORV_BENCH_DOWNLOAD_MIB");
    const std::uint64_t target = (env ? std::strtoull(env, nullptr, 10) : 1024) << 20;
    std::mt19937_64 rng(7);
    const auto digests = system_chunk_digests();
    std::filesystem::create_directories(dir / "www" / "bundles");
    std::uint64_t written = 0;
    for (int b = 0; written < target; ++b) {
      std::ofstream out(dir / "www" / "bundles" / fmt::format("{:016x}.bundle", b + 1), std::ios::binary);
      std::vector<Chunk> chunks;
      std::uint64_t offset = 0;
      while (offset < (64u << 20) && written + offset < target) {
        const std::size_t size = (64u << 10) + rng() % ((1u << 20) - (64u << 10));
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; i += 8) {
          const auto v = (i / 8) % 4 == 0 ? rng() : 0x0101010101010101ull * (i >> 12);
          std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, size - i));
        }
        std::vector<std::uint8_t> frame(ZSTD_compressBound(size));
        frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), size, 1));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        const auto id = static_cast<std::int64_t>((std::uint64_t(b) + 1) << 32 | chunks.size());
        chunks.push_back({id, offset, frame.size(), size});
        for (const auto kind : kDigestKinds)
          specs[kind][static_cast<std::uint64_t>(id)] = {
              chunk_id(digests, kind, data), kind};
        offset += frame.size();
      }
      written += offset;
      bundles.push_back(std::move(chunks));
    }
    nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
    // 3-range batches of 2 chunks each, leaving one chunk out between ranges.
    for (std::size_t b = 0; b < bundles.size(); ++b) {
      const auto& chunks = bundles[b];
      for (std::size_t i = 0; i + 8 <= chunks.size(); i += 9) {
        RangeRequest r;
        r.url = nginx->http_url(fmt::format("/bundles/{:016x}.bundle", b + 1));
        for (std::size_t k = 0; k < 3; ++k) {
          const auto& a = chunks[i + 3 * k];
          const auto& z = chunks[i + 3 * k + 1];
          r.ranges.push_back({a.offset, z.offset + z.stored - 1});
          for (const auto* c : {&a, &z})
            r.segments.push_back({static_cast<std::uint64_t>(c->id), k, c->offset - a.offset, c->stored, c->size, true});
          request_bytes += z.offset + z.stored - a.offset;
        }
        requests.push_back(std::move(r));
      }
    }
    write_curl_config();
    measure_single_core();
  }

  // The requested frames through `zstd -d` on one thread, then the digest
  // over each decompressed chunk, timed apart and added up.
  void measure_single_core() {
    const auto frames = dir / "frames.zst";
    const auto digests = system_chunk_digests();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    {
      std::ofstream out(frames, std::ios::binary);
      std::vector<char> range;
      std::vector<std::uint8_t> plain;
      for (const auto& r : requests) {
        const auto bundle = dir / "www" / r.url.substr(r.url.find("/bundles/") + 1);
        std::ifstream in(bundle, std::ios::binary);
        for (std::size_t k = 0; k < r.ranges.size(); ++k) {
          range.resize(r.ranges[k].end - r.ranges[k].start + 1);
          in.seekg(static_cast<std::streamoff>(r.ranges[k].start));
          in.read(range.data(), static_cast<std::streamsize>(range.size()));
          out.write(range.data(), static_cast<std::streamsize>(range.size()));
          for (const auto& seg : r.segments) {
            if (seg.range_index != k) continue;
            plain.resize(seg.expected_uncompressed_len);
            ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), range.data() + seg.range_offset, seg.compressed_len);
            uncompressed_bytes += plain.size();
            for (const auto kind : kDigestKinds) {
              const double cpu_start = thread_cpu_seconds();
              const auto start = std::chrono::steady_clock::now();
              benchmark::DoNotOptimize(chunk_id(digests, kind, plain));
              digest_seconds[kind] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              digest_cpu_seconds[kind] += thread_cpu_seconds() - cpu_start;
            }
          }
        }
      }
    }
    ZSTD_freeDCtx(dctx);
  }

  // The bare work once more, as the engine's peer within a repetition: every
  // requested frame decompressed in one call on one thread of this process,
  // then digested with `kind`. CPU seconds of the two; reading the frames
  // (from the page cache) is left out.
  std::pair<double, double> floor_cpu_seconds(std::uint8_t kind) const {
    std::ifstream in(dir / "frames.zst", std::ios::binary);
    const auto digests = system_chunk_digests();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<char> range;
    std::vector<std::uint8_t> plain;
    double decompress = 0, digest = 0;
    for (const auto& r : requests) {
      for (std::size_t k = 0; k < r.ranges.size(); ++k) {
        range.resize(r.ranges[k].end - r.ranges[k].start + 1);
        in.read(range.data(), static_cast<std::streamsize>(range.size()));
        for (const auto& seg : r.segments) {
          if (seg.range_index != k) continue;
          plain.resize(seg.expected_uncompressed_len);
          const double start = thread_cpu_seconds();
          ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), range.data() + seg.range_offset, seg.compressed_len);
          const double decompressed = thread_cpu_seconds();
          benchmark::DoNotOptimize(chunk_id(digests, kind, plain));
          decompress += decompressed - start;
          digest += thread_cpu_seconds() - decompressed;
        }
      }
    }
    ZSTD_freeDCtx(dctx);
    return {decompress, digest};
  }

  // One run of `zstd -d` on one thread over the requested frames: its wall
  // time and its CPU time.
  std::pair<double, double> zstd_seconds() const {
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    auto result =
        testing_support::run_command({"zstd", "-d", "-q", "-f", "-T1", (dir / "frames.zst").string(), "-o", "/dev/null"});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) throw std::runtime_error("zstd failed: " + result.err);
    return {secs, cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
  }

  void write_curl_config() const {
    std::ofstream out(dir / "curl.cfg");
    for (const auto& r : requests)
      out << "url = \"" << r.url << "\"\nrange = " << HttpRangeClient::range_header_value(r.ranges)->substr(6)
          << "\noutput = \"/dev/null\"\n";
  }

  // One run of curl over the same requests, as many at a time as the engine
  // runs (one connection each, all to the same host).
  double curl_seconds(std::uint64_t parallel) const {
    const auto start = std::chrono::steady_clock::now();
    auto result = testing_support::run_command({"curl", "-s", "--http1.1", "--parallel", "--parallel-max",
                                                std::to_string(parallel), "-K", (dir / "curl.cfg").string()});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) throw std::runtime_error("curl failed: " + result.err);
    return secs;
  }
};

World& world() {
  static World w;
  return w;
}

// With ORV_BENCH_PERF_CTL naming the control FIFO of `perf record
// --control fifo:PATH -D -1`, only the engine's runs are recorded.
class PerfControl {
 public:
  PerfControl() {
    if (const char* path = bench_env("ORV_BENCH_PERF_CTL")) out_.open(path);
  }
  void enable() { send("enable\n"); }
  void disable() { send("disable\n"); }

 private:
  void send(const char* command) {
    if (out_.is_open()) out_ << command << std::flush;
  }
  std::ofstream out_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each repetition runs curl, the engine and `zstd -d` back to back (the order
// turning with each repetition), so the ratios compare runs under the same
// load; the counters are the medians of the per-repetition figures.
// `kind` is the chunk digest verified (and added to the `zstd -d` reference),
// through the same digest layer the agent verifies downloads with.
void BM_EngineVersusCurl(benchmark::State& state, std::uint8_t kind) {
  auto& w = world();
  const char* reps_env = bench_env("ORV_BENCH_DOWNLOAD_REPS");
  const int reps = std::max(1, reps_env ? std::atoi(reps_env) : 5);
  auto pool = std::make_shared<runtime::BlockingPool>(128);
  auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
  auto client = std::make_shared<HttpRangeClient>(transport, RangeClientOptions{});
  DownloadEngineSettings settings{};
  if (const char* m = bench_env("ORV_BENCH_DOWNLOAD_IN_FLIGHT")) settings.max_in_flight = std::strtoull(m, nullptr, 10);
  DownloadEngine engine(client, settings, runtime::CancellationToken{}, nullptr, pool,
                        static_cast<std::uint64_t>(state.range(0)));
  auto sink = std::make_shared<VerifyingSegmentSink>(
      w.specs.at(kind), system_chunk_digests(),
      [](const RangeSegment&, const SegmentBytes&) -> DownloadResult<> { return {}; });
  const auto bytes = static_cast<double>(w.request_bytes);
  PerfControl perf;
  std::vector<double> engine_rates, curl_rates, core_rates, to_curl, to_core, loads, cores, faults, curl_cores;
  std::vector<double> engine_per_core, curl_per_core, switches, runqueue_waits, others_busy, others, cpu_core_rates, per_core_to_cpu_core;
  std::vector<double> floor_rates, digest_shares, per_core_to_floor;
  for (auto _ : state) {
    for (int rep = 0; rep < reps; ++rep) {
      others.push_back(wait_for_quiet());
      double engine_secs = 0, curl_secs = 0, zstd_secs = 0, zstd_cpu = 0;
      auto run_engine = [&] {
        perf.enable();
        const double cpu_before = cpu_seconds();
        const double wait_before = runqueue_wait_seconds();
        const double busy_before = allowed_cores_busy_seconds();
        const long faults_before = process_minor_faults();
        const long switches_before = process_context_switches();
        const auto start = std::chrono::steady_clock::now();
        auto result = engine.download_requests(w.requests, sink);
        engine_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        perf.disable();
        cores.push_back((cpu_seconds() - cpu_before) / engine_secs);
        runqueue_waits.push_back((runqueue_wait_seconds() - wait_before) / engine_secs);
        others_busy.push_back((allowed_cores_busy_seconds() - busy_before) / engine_secs - cores.back());
        faults.push_back(static_cast<double>(process_minor_faults() - faults_before) / (bytes / 1048576.0));
        switches.push_back(static_cast<double>(process_context_switches() - switches_before) / (bytes / 1048576.0));
        if (!result) state.SkipWithError(result.error().to_string().c_str());
      };
      auto run_curl = [&] {
        const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
        curl_secs = w.curl_seconds(settings.max_in_flight);
        curl_cores.push_back((cpu_seconds(RUSAGE_CHILDREN) - cpu_before) / curl_secs);
      };
      auto run_zstd = [&] { std::tie(zstd_secs, zstd_cpu) = w.zstd_seconds(); };
      auto run_floor = [&] {
        const auto [decompress, digest] = w.floor_cpu_seconds(kind);
        floor_rates.push_back(bytes / (decompress + digest));
        digest_shares.push_back(digest / (decompress + digest));
      };
      if (rep % 2 == 0) {
        run_curl(), run_floor(), run_engine(), run_zstd();
      } else {
        run_zstd(), run_engine(), run_floor(), run_curl();
      }
      double load[1] = {0};
      getloadavg(load, 1);
      loads.push_back(load[0]);
      engine_rates.push_back(bytes / engine_secs);
      curl_rates.push_back(bytes / curl_secs);
      core_rates.push_back(bytes / (zstd_secs + w.digest_seconds.at(kind)));
      to_curl.push_back(engine_rates.back() / curl_rates.back());
      engine_per_core.push_back(engine_rates.back() / cores.back());
      curl_per_core.push_back(curl_rates.back() / curl_cores.back());
      to_core.push_back(engine_rates.back() / core_rates.back());
      cpu_core_rates.push_back(bytes / (zstd_cpu + w.digest_cpu_seconds.at(kind)));
      per_core_to_cpu_core.push_back(engine_per_core.back() / cpu_core_rates.back());
      per_core_to_floor.push_back(engine_per_core.back() / floor_rates.back());
    }
  }
  state.counters["engine_MiB_per_s"] = median(engine_rates) / 1048576.0;
  state.counters["curl_MiB_per_s"] = median(curl_rates) / 1048576.0;
  state.counters["ratio_to_curl"] = median(to_curl);
  state.counters["single_core_MiB_per_s"] = median(core_rates) / 1048576.0;
  state.counters["ratio_to_single_core"] = median(to_core);
  state.counters["load_1min"] = median(loads);
  // CPU time of the process over the engine's wall time: the cores it got.
  state.counters["engine_cores_used"] = median(cores);
  state.counters["curl_cores_used"] = median(curl_cores);  // curl's own CPU time over its wall time
  // Bytes per second for each core a run used, and the cores the engine
  // would need at that rate to reach 0.9x curl's bytes per second.
  state.counters["engine_MiB_per_core"] = median(engine_per_core) / 1048576.0;
  state.counters["curl_MiB_per_core"] = median(curl_per_core) / 1048576.0;
  state.counters["engine_cores_for_0.9x_curl"] = 0.9 * median(curl_rates) / median(engine_per_core);
  // Threads of the engine's process that on average were runnable and found
  // no free core during its runs (its own threads beyond the cores allowed
  // included), the cores this process may run on, the cores of those that
  // everything else (nginx included) kept busy during the engine's runs,
  // and the other threads running on the machine when a repetition started.
  state.counters["engine_runqueue_wait_threads"] = median(runqueue_waits);
  state.counters["cores_allowed"] = static_cast<double>(allowed_cores());
  state.counters["other_cores_busy"] = median(others_busy);
  state.counters["others_running_at_start"] = median(others);
  // One core's `zstd -d` plus the digest in CPU time rather than wall time
  // (the load cannot slow it), and the engine's bytes per core used against
  // it: 1.0 would be an engine doing nothing but decompressing and digesting.
  state.counters["single_core_cpu_MiB_per_s"] = median(cpu_core_rates) / 1048576.0;
  // The bare work on one thread in this process (one-shot decompression of
  // each frame, then its digest), measured in every repetition beside the
  // engine's run, what it costs per byte received, and the cores even an
  // engine doing nothing else would need for 0.9x curl.
  const double floor_rate = median(floor_rates);
  state.counters["compute_floor_MiB_per_core"] = floor_rate / 1048576.0;
  state.counters["digest_share_of_floor"] = median(digest_shares);
  state.counters["uncompressed_per_received_byte"] = static_cast<double>(w.uncompressed_bytes) / bytes;
  state.counters["floor_cores_for_0.9x_curl"] = 0.9 * median(curl_rates) / floor_rate;
  state.counters["engine_per_core_to_single_core_cpu"] = median(per_core_to_cpu_core);
  // The ceiling of these cores: the bare work on every core allowed (what no
  // engine can pass), and the engine's share of it, in all and per core used.
  // Goal: 0.9 per core used.
  const double ceiling = floor_rate * static_cast<double>(allowed_cores());
  state.counters["cores_ceiling_MiB_per_s"] = ceiling / 1048576.0;
  state.counters["ratio_to_cores_ceiling"] = median(engine_rates) / ceiling;
  state.counters["ratio_to_floor_per_core_used"] = median(per_core_to_floor);
  // Pages faulted in per MiB received: buffers that came fresh from the system.
  state.counters["page_faults_per_MiB"] = median(faults);
  // Threads put to sleep or off their core per MiB received: hand-offs
  // between the driver, request and decompression threads.
  state.counters["context_switches_per_MiB"] = median(switches);
  // Threads in use at the peak: the request threads of the shared pool and
  // the engine's own decompression threads, and the transport's driver threads
  // (counted as the transport counts them: from the cores this process may
  // run on).
  state.counters["peak_request_threads"] = static_cast<double>(pool->peak_thread_count());
  state.counters["peak_decompress_threads"] = static_cast<double>(engine.decompress_peak_threads());
  state.counters["driver_threads"] = static_cast<double>(
      http_client::transport_idle_limits(http_client::build_client_config(false).pool_max_idle_per_host,
                            http_client::transport_driver_count(runtime::usable_processors()))
          .size());
  state.SetBytesProcessed(static_cast<std::int64_t>(w.request_bytes) * reps);
}
// The argument is the decompression concurrency: 1, 4, 16 and the number of
// cores with BLAKE3 (the headline rows), 1 and the number of cores with SHA-256.
const auto kCores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
BENCHMARK_CAPTURE(BM_EngineVersusCurl, blake3, kBlake3)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(kCores)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineVersusCurl, sha256, kSha256)
    ->Arg(1)
    ->Arg(kCores)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
