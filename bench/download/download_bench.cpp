// End-to-end throughput of the download engine (verification and zstd
// decompression included) against curl fetching the same byte ranges from the
// same local nginx in the same run. Reported as engine/curl bytes per second,
// and, for one decompression at a time, against one core running `zstd -d`
// on the same frames plus the chunk digest over their decompressed bytes.
//
// ORV_BENCH_DOWNLOAD_MIB sets the bundle bytes served (default 1024).
//
// 256 MiB on 8 cores under a load average of 15 (other builds running):
//   decompression   engine MiB/s   x curl (386)   x one core (66)   peak request threads
//   1                    70            0.18            1.05              25
//   4                   155            0.40            2.34              27
//   8 (cores)           149            0.39            2.25              26
//   16                  207            0.54            3.12              31
// At one decompression the engine runs at the rate of one core decompressing
// and digesting, so the transport is not what limits it; with more, the
// figure follows the cores the load leaves free.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher-download/http/transport.hpp"
#include "patcher-download/tests/support/bundle_fixture.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {
using namespace patcher_download;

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
  SpecMap specs;
  double curl_bytes_per_sec = 0;
  double single_core_bytes_per_sec = 0;  // zstd -d plus the digest

  World() {
    const char* env = std::getenv("ORV_BENCH_DOWNLOAD_MIB");
    const std::uint64_t target = (env ? std::strtoull(env, nullptr, 10) : 1024) << 20;
    std::mt19937_64 rng(7);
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
        const auto id = download_test::chunk_id_of(data);
        chunks.push_back({id, offset, frame.size(), size});
        specs[static_cast<std::uint64_t>(id)] = {id, 2};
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
    measure_curl();
    measure_single_core();
  }

  // The requested frames through `zstd -d` on one thread, then the digest
  // over each decompressed chunk, timed apart and added up.
  void measure_single_core() {
    const auto frames = dir / "frames.zst";
    double digest_secs = 0;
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
            ZSTD_decompress(plain.data(), plain.size(), range.data() + seg.range_offset, seg.compressed_len);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(download_test::chunk_id_of(plain));
            digest_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          }
        }
      }
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = testing_support::run_command({"zstd", "-d", "-q", "-f", "-T1", frames.string(), "-o", "/dev/null"});
    const double zstd_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) throw std::runtime_error("zstd failed: " + result.err);
    std::filesystem::remove(frames);
    single_core_bytes_per_sec = static_cast<double>(request_bytes) / (zstd_secs + digest_secs);
  }

  void measure_curl() {
    const auto config = dir / "curl.cfg";
    {
      std::ofstream out(config);
      for (const auto& r : requests)
        out << "url = \"" << r.url << "\"\nrange = " << HttpRangeClient::range_header_value(r.ranges)->substr(6)
            << "\noutput = \"/dev/null\"\n";
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = testing_support::run_command(
        {"curl", "-s", "--http1.1", "--parallel", "--parallel-max", "24", "-K", config.string()});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) throw std::runtime_error("curl failed: " + result.err);
    curl_bytes_per_sec = static_cast<double>(request_bytes) / secs;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_EngineVersusCurl(benchmark::State& state) {
  auto& w = world();
  auto pool = std::make_shared<runtime::BlockingPool>(128);
  auto transport = HttpTransport::create(build_client_config(false));
  auto client = std::make_shared<HttpRangeClient>(transport, RangeClientOptions{});
  DownloadEngine engine(client, DownloadEngineSettings{}, runtime::CancellationToken{}, nullptr, pool,
                        static_cast<std::uint64_t>(state.range(0)));
  std::atomic<std::uint64_t> delivered{0};
  auto sink = std::make_shared<VerifyingSegmentSink>(w.specs, download_test::sha256_digests(),
                                                     [&](const RangeSegment& s, const SegmentBytes&) -> DownloadResult<> {
                                                       delivered += s.expected_uncompressed_len;
                                                       return {};
                                                     });
  double secs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = engine.download_requests(w.requests, sink);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
  const double engine_rate = static_cast<double>(w.request_bytes) * static_cast<double>(state.iterations()) / secs;
  state.counters["engine_MiB_per_s"] = engine_rate / 1048576.0;
  state.counters["curl_MiB_per_s"] = w.curl_bytes_per_sec / 1048576.0;
  state.counters["ratio_to_curl"] = engine_rate / w.curl_bytes_per_sec;
  state.counters["single_core_MiB_per_s"] = w.single_core_bytes_per_sec / 1048576.0;
  state.counters["ratio_to_single_core"] = engine_rate / w.single_core_bytes_per_sec;
  // Threads in use at the peak: the request threads of the shared pool and
  // the engine's own decompression threads (the transport adds its one
  // driver thread).
  state.counters["peak_request_threads"] = static_cast<double>(pool->peak_thread_count());
  state.counters["peak_decompress_threads"] = static_cast<double>(engine.decompress_peak_threads());
  state.SetBytesProcessed(static_cast<std::int64_t>(w.request_bytes * state.iterations()));
}
// The argument is the decompression concurrency: 1, 4, 16 and the number of cores.
BENCHMARK(BM_EngineVersusCurl)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
