// repairer_bench [--bytes B] [--files N] [--threads T] [--version V] [--tool b3sum|sha256sum]
// Writes an install of N files (B bytes in all, random content), then times
// the rechunk phase of a database rebuild (the rechunk job set with T jobs at
// once) against the hash tool over the same files with T threads (b3sum
// --num-threads T; sha256sum runs as T processes over slices of the list).
// Best of three each; prints both rates and their ratio.

#include <unistd.h>

#include <utility>  // before the asio headers
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "patcher/patch/repairer/rechunk_jobs.hpp"
#include "runtime/sync/block_on.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace patcher::patch::repairer;

namespace {

boost::asio::awaitable<int> rechunk_all(RechunkJobs& set) {
  int failures = 0;
  for (;;) {
    auto next = co_await set.next();
    if (!next || !*next) break;
    if (!(*next)->outcome) ++failures;
  }
  co_await set.cancel_and_drain();
  co_return failures;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 2ull << 30, files = 64, threads = 4;
  int version = 1;
  std::string tool = "b3sum";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--version") version = std::atoi(argv[i + 1]);
    if (a == "--tool") tool = argv[i + 1];
  }
  testing_support::TempDir dir{"orv-repairer-bench"};
  std::vector<RepairRechunkJob> jobs;
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (std::uint64_t f = 0; f < files; ++f) {
    RepairRechunkJob job;
    job.path = fmt::format("data/f{:04}.bin", f);
    job.min_chunk_size = 65536;
    job.chunk_size = 262144;
    job.max_chunk_size = 1048576;
    job.chunking_version = static_cast<std::uint8_t>(version);
    fs::create_directories((dir.path() / job.path).parent_path());
    std::ofstream out(dir.path() / job.path, std::ios::binary);
    for (std::uint64_t left = bytes / files; left > 0;) {
      for (auto& c : block) c = static_cast<char>(rng());
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    jobs.push_back(std::move(job));
  }
  runtime::BlockingPool pool(threads + 4);
  double best_rechunk = 1e30, best_tool = 1e30;
  for (int round = 0; round < 3; ++round) {
    runtime::CancellationToken token;
    auto ctx = std::make_shared<RechunkContext>();
    ctx->install_root = dir.path().string();
    ctx->token = token;
    RechunkJobs set(jobs, token, ctx, threads, pool);
    const auto start = std::chrono::steady_clock::now();
    const int failures = runtime::sync::block_on(rechunk_all(set));
    best_rechunk = std::min(best_rechunk, seconds_since(start));
    if (failures != 0) {
      std::fprintf(stderr, "%d files failed to rechunk\n", failures);
      return 1;
    }
    std::string command = "cd '" + dir.path().string() + "' && ";
    if (tool == "b3sum") {
      command += fmt::format("b3sum --num-threads {} data/*.bin > /dev/null", threads);
    } else {
      command += fmt::format("ls data/*.bin | xargs -P {} -n {} sha256sum > /dev/null", threads,
                             std::max<std::uint64_t>(1, files / threads));
    }
    const auto tool_start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 1;
    best_tool = std::min(best_tool, seconds_since(tool_start));
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  fmt::print("rechunk: {:.1f} MiB/s ({:.2f} s), {}: {:.1f} MiB/s ({:.2f} s), ratio {:.2f} (goal >= 0.8)\n",
             mib / best_rechunk, best_rechunk, tool, mib / best_tool, best_tool, best_tool / best_rechunk);
  return 0;
}
