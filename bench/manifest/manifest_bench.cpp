// Loading a release manifest of 200,000 files with 10 chunks each.
//   decode:      the MessagePack decoder alone over the decompressed body
//   load:        the whole reader load (header, zstd, XXH64, decode)
//   zstd_d:      the `zstd -d` command over the same compressed body, as the
//                peer measured in this run; load reports its time ratio to it
// All report bytes per second of decompressed body, on one core (run it
// pinned, e.g. `taskset -c 2 build/bin/manifest_bench`).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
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
  double zstd_seconds = 0;
};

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
    const auto start = std::chrono::steady_clock::now();
    auto m = patcher::patch::manifest_codec::decode_msgpack(fx.body);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!m) state.SkipWithError(m.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
  state.counters["body_MB"] = static_cast<double>(fx.body.size()) / 1e6;
}

void BM_ZstdCommand(benchmark::State& state) {
  auto& fx = fixture();
  const std::string command = "zstd -d -q -c " + fx.zst_path + " > /dev/null";
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("zstd -d failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  fx.zstd_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
}

void BM_Load(benchmark::State& state) {
  const auto& fx = fixture();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(fx.file);
  double total = 0;
  for (auto _ : state) {
    patcher::patch::PatchManifestReader reader(bytes, std::nullopt, 0);
    const auto start = std::chrono::steady_clock::now();
    auto ok = reader.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    if (!ok) state.SkipWithError(ok.error().to_string().c_str());
    benchmark::DoNotOptimize(reader);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.body.size()));
  if (fx.zstd_seconds > 0) {
    state.counters["ratio_to_zstd_d"] = total / static_cast<double>(state.iterations()) / fx.zstd_seconds;
  }
}

// The peer runs first so the load can report its ratio to it.
BENCHMARK(BM_ZstdCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Timed from the call to its return: freeing the decoded manifest afterwards
// is not part of loading it.
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(fixture().zst_path.c_str());
  return 0;
}
