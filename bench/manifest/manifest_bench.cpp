// Loading a release manifest of 200,000 files with 10 chunks each.
//   decode:      the MessagePack decoder alone over the decompressed body
//   load:        the whole reader load (header, zstd, XXH64, decode)
//   zstd_d:      the `zstd -d` command over the same compressed body, as the
//                peer measured in this run, once before and once after ours
// All report bytes per second of decompressed body, on one core (run it
// pinned, e.g. `taskset -c 2 build/bin/manifest_bench`).
//
// Decode, load and the peer are all timed by CPU time (user + system), which a
// loaded machine disturbs less than wall time. The peer is started with
// posix_spawn, which does not fork this process: a fork would mark every page
// of ours copy-on-write and the load would pay page faults the peer caused.
// The peer's time is taken from the child's own resource usage, so it holds
// process start, reading the file and decompressing, as a user would see it.
//
// Figures on an 8-core AVX-512 virtual machine, where every page fault costs
// the host's work too, pinned to cores 2-3 (fastest runs, three each):
//   at first          load 117-147 ms against zstd -d 72-73 ms (x 1.61-2.01),
//                     decode 86-100 ms
//   the file list (30 MiB for 200,000 files) advised into huge pages before
//   it is filled      load 97-100 ms (x 1.37-1.38), decode 62-63 ms
//   records that are full arrays decode their fields in a fixed order, each
//   field's decoder inlined instead of chosen per field
//                     load 86-87 ms (x 1.17-1.19), decode 48.6-48.8 ms (1.21 GB/s)
// The reader's load has since come to build the chunk index (2,000,000
// entries here) and check the records with it. On a loaded 15-core machine,
// core 5, fastest of each run, two alternating runs each:
//   the index sorted by comparison        load 405-407 ms (x 5.85)
//   its entries put straight into buckets of their ids' top bits, each
//   bucket sorted in place                load 296-312 ms (x 4.26-4.50)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "patcher/patch/manifest/codec.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "testing/manifest_writer/writer.hpp"

namespace {

namespace mw = manifest_writer;
using patcher::patch::Manifest;

constexpr int kFiles = 200'000;
constexpr int kChunksPerFile = 10;
constexpr int kChunksPerBundle = 1000;

Manifest generate() {
  Manifest m;
  m.tags = {{1, "base"}, {2, "hd"}};
  m.chunking_parameters = {{1, 2, 16384, 65536, 262144}};
  for (int d = 1; d <= 1000; ++d) m.directories.push_back({d, d <= 10 ? 0 : 1 + d % 10, "dir_" + std::to_string(d)});
  std::int64_t next_chunk = 0x1234567;
  m.files.reserve(kFiles);
  patcher::patch::Bundle bundle;
  for (int f = 0; f < kFiles; ++f) {
    patcher::patch::File file;
    file.id = f + 1;
    file.directory_id = 1 + f % 1000;
    file.name = "asset_" + std::to_string(f) + ".bin";
    file.size = 655360;
    file.tags = f % 3 == 0 ? 2 : 0;
    file.chunking_parameter_set_id = 1;
    file.timestamp = 133'000'000'000'000'000ull + static_cast<std::uint64_t>(f);
    for (int c = 0; c < kChunksPerFile; ++c) {
      next_chunk = next_chunk * 6364136223846793005ll + 1442695040888963407ll;  // spread over all 64 bits
      file.chunk_ids.push_back(next_chunk);
      bundle.chunks.push_back({next_chunk, 30000 + c, 65536});
      if (static_cast<int>(bundle.chunks.size()) == kChunksPerBundle) {
        bundle.id = static_cast<std::int64_t>(m.bundles.size()) + 1;
        bundle.endpoint_group_id = 1;
        m.bundles.push_back(std::move(bundle));
        bundle = {};
      }
    }
    m.files.push_back(std::move(file));
  }
  return m;
}

struct Fixture {
  mw::Bytes body;
  mw::Bytes file;
  std::string zst_path;
  std::vector<double> zstd_cpu_seconds;  // one entry per peer run, before and after ours
  double load_cpu_seconds = 0;           // the fastest load
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

extern "C" char** environ;

// Runs `zstd -d` over the compressed body, output to /dev/null, and returns
// the child's CPU time, or a negative value when it failed.
double run_zstd(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "zstd", arg1 = "-d", arg2 = "-q", arg3 = "-c", arg4 = path;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "zstd", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->body = mw::encode_body(generate());
    const mw::Bytes compressed = mw::zstd_compress(fx->body, 3);
    fx->file = mw::assemble(fx->body, compressed);
    fx->zst_path = (std::filesystem::temp_directory_path() / ("manifest_bench_" + std::to_string(::getpid()) + ".zst")).string();
    std::ofstream(fx->zst_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(compressed.size()));
    return fx;
  }();
  return *f;
}

void BM_Decode(benchmark::State& state) {
  const auto& fx = fixture();
  for (auto _ : state) {
    const double start = process_cpu_seconds();
    auto m = patcher::patch::manifest_codec::decode_msgpack(fx.body);
    state.SetIterationTime(process_cpu_seconds() - start);
    if (!m) state.SkipWithError(m.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
  state.counters["body_MB"] = static_cast<double>(fx.body.size()) / 1e6;
}

void BM_ZstdCommand(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    const double cpu = run_zstd(fx.zst_path);
    if (cpu < 0) {
      state.SkipWithError("zstd -d failed");
      break;
    }
    state.SetIterationTime(cpu);
    fx.zstd_cpu_seconds.push_back(cpu);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
}

void BM_Load(benchmark::State& state) {
  auto& fx = fixture();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(fx.file);
  double fastest = 0;
  for (auto _ : state) {
    patcher::patch::PatchManifestReader reader(bytes, std::nullopt, 0);
    const double start = process_cpu_seconds();
    auto ok = reader.load();
    const double seconds = process_cpu_seconds() - start;
    state.SetIterationTime(seconds);
    if (fastest == 0 || seconds < fastest) fastest = seconds;
    if (!ok) state.SkipWithError(ok.error().to_string().c_str());
    benchmark::DoNotOptimize(reader);
  }
  fx.load_cpu_seconds = fastest;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
}

// The ratio of the fastest load to the fastest peer run, both in CPU time.
void report_ratio() {
  const auto& fx = fixture();
  if (fx.zstd_cpu_seconds.empty() || fx.load_cpu_seconds == 0) return;
  const double peer = *std::min_element(fx.zstd_cpu_seconds.begin(), fx.zstd_cpu_seconds.end());
  std::printf("load %.1f ms, zstd -d %.1f ms (CPU time, fastest runs): load / zstd -d = %.2f\n",
              fx.load_cpu_seconds * 1e3, peer * 1e3, fx.load_cpu_seconds / peer);
}

// The peer runs before and after ours: its time must not depend on the order.
BENCHMARK(BM_ZstdCommand)->Name("BM_ZstdCommand/before")->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
// Timed from the call to its return: freeing the decoded manifest afterwards
// is not part of loading it.
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();
BENCHMARK(BM_ZstdCommand)->Name("BM_ZstdCommand/after")->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  report_ratio();
  benchmark::Shutdown();
  std::remove(fixture().zst_path.c_str());
  return 0;
}
