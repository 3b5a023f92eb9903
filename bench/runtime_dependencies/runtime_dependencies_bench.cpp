// One runtime-dependency installer through ensure_pending_dependency
// (download into memory, SHA-256, temporary file and rename, the start's
// second digest through the descriptor, the run, the settings entry) against
// `curl -s -o` followed by `sha256sum` on the same file from the same local
// nginx in the same run, as a ratio of wall times; and the peak resident
// memory it added, against the file's size (the body is held in memory until
// its digest is known, by design).
//
// The installer is the stand-in program padded with zeros to
// ORV_BENCH_INSTALLER_MIB (default 256) MiB: the kernel loads only what the
// program headers name, so it still runs.
//
// The second figure: ns per progress report of PendingDependencyProgress
// (100,000 reports of one download on a manual clock advancing 100 us per
// report), with the publications counted against the goal of one per whole
// percent plus one per second.
//
// Measured on the shared 8-core machine while others kept it at load
// average 11-30, 256 MiB: 0.89x to 3.3x the peer's time (curl plus sha256sum
// took 1.2-5.0 s, ours 3.5-4.4 s); one traced run spent 2.1 s receiving and
// hashing, 1.6 s in the single write of the verified bytes (disk write-back
// under the others' load; curl writes while it receives) and 0.3 s in the
// second digest through the started descriptor, the run and the record. At
// 128 MiB ours took 0.78-0.87x the peer's time. Peak resident memory added:
// 1.04x the installer (the body is reserved once from its length). Progress:
// 320-390 ns per report, 52 publications where the goal allows 62.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "duskline/runtime_dependencies/installer_process.hpp"
#include "duskline/runtime_dependencies/progress.hpp"
#include "duskline/runtime_dependencies/service.hpp"
#include "runtime/clock.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rd = duskline::runtime_dependencies;

std::uint64_t installer_mib() {
  const char* v = std::getenv("ORV_BENCH_INSTALLER_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 256;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstallerAgainstCurlAndSha256sum(benchmark::State& state) {
  testing_support::TempDir dir("orv-bench-runtime-deps");
  const auto bytes = installer_mib() << 20;
  fs::create_directories(dir / "www");
  const auto served = dir / "www" / "setup.exe";
  fs::copy_file(testing_support::built_program("stand_in_program"), served);
  fs::resize_file(served, bytes);
  const auto digest = testing_support::run_command({"sha256sum", served.string()}).out.substr(0, 64);
  content_services::NginxServer nginx(dir / "www", dir / "nginx");
  const auto url = nginx.http_url("/setup.exe");

  boost::asio::io_context io;
  runtime::BlockingPool pool(4);
  rd::RuntimeDependencyService service;
  service.data_root = dir / "data";
  service.patch_state = duskline::patch_state::PatchStateManager::create(nullptr);
  service.pool = &pool;
  service.http = rd::RuntimeDependencyService::lazy_http_client();
  const duskline::patch_state::ProductId product{1};
  service.patch_state->ensure_entry(product, duskline::patch_state::ProductStatus::CheckingForUpdate, std::nullopt);
  const auto store = rd::ProductSettingsStore::for_product(service.data_root, "bench").value();
  fs::create_directories(service.data_root / "Work" / "RuntimeDependencies" / "bench");

  double ours = 0, peer = 0;
  long rss_added_kib = 0;
  for (auto _ : state) {
    rd::PendingDependency pending;
    pending.dependency.id = "setup";
    pending.dependency.kind = "exe";
    pending.dependency.version = "1";
    pending.dependency.url = url;
    pending.dependency.hash = digest;
    pending.expected_hash = digest;
    pending.expected_size = bytes;
    pending.installer_path = service.data_root / "Work" / "RuntimeDependencies" / "bench" / "setup-1-setup.exe";
    auto progress = rd::PendingDependencyProgress::start(service.patch_state, product, 1, bytes);
    const long rss_before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    auto done = testing_support::run_awaitable(io, rd::ensure_pending_dependency(pending, "bench", service, store, progress));
    ours = seconds_since(start);
    rss_added_kib = peak_rss_kib() - rss_before;
    if (!done) {
      state.SkipWithError(done.error().alternate().c_str());
      return;
    }
    fs::remove(pending.installer_path);

    const auto out = dir / "curl.exe";
    const auto peer_start = std::chrono::steady_clock::now();
    const auto curl = testing_support::run_command({"curl", "-s", "-o", out.string(), url});
    const auto sum = testing_support::run_command({"sha256sum", out.string()});
    peer = seconds_since(peer_start);
    if (curl.exit_code != 0 || sum.out.substr(0, 64) != digest) {
      state.SkipWithError("curl or sha256sum failed");
      return;
    }
    fs::remove(out);
  }
  state.counters["MiB"] = static_cast<double>(bytes >> 20);
  state.counters["ours_s"] = ours;
  state.counters["curl_sha256sum_s"] = peer;
  state.counters["x_peer_time"] = ours / peer;
  // The first run's peak: later runs reuse the memory the first one raised it to.
  state.counters["peak_rss_added_x_size"] = static_cast<double>(rss_added_kib) * 1024 / static_cast<double>(bytes);
}

void BM_ProgressReports(benchmark::State& state) {
  constexpr std::uint64_t kReports = 100'000;
  constexpr std::uint64_t kBytes = 100'000'000;
  double publications = 0, seconds = 0;
  double ns_per_report = 0;
  for (auto _ : state) {
    runtime::ManualClock clock;
    auto manager = duskline::patch_state::PatchStateManager::create(nullptr, clock);
    const duskline::patch_state::ProductId product{2};
    manager->ensure_entry(product, duskline::patch_state::ProductStatus::CheckingForUpdate, std::nullopt);
    auto cell = manager->channel(product);
    auto progress = rd::PendingDependencyProgress::start(manager, product, 1, kBytes);
    progress.begin_dependency(kBytes, false);
    const auto before = cell->version();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 1; i <= kReports; ++i) {
      progress.record_received(i * (kBytes / kReports));
      clock.advance(std::chrono::microseconds(100));
    }
    ns_per_report = seconds_since(start) * 1e9 / kReports;
    publications = static_cast<double>(cell->version() - before);
    seconds = static_cast<double>(kReports) * 100e-6;
  }
  state.counters["ns_per_report"] = ns_per_report;
  state.counters["publications"] = publications;
  // The download is the first half of the dependency: 50 whole percents, plus
  // one per simulated second, plus the first byte count and time left.
  state.counters["goal_publications"] = 50 + seconds + 2;
}

}  // namespace

BENCHMARK(BM_InstallerAgainstCurlAndSha256sum)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgressReports)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
