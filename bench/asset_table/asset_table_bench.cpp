// What one page load costs the launcher: /index.html with every module and
// style sheet it preloads, and the largest entry alone, each served through
// EmbeddedAssetTable::serve (a fresh decompression per request, as the shell
// does). The peer is `brotli -t` (full decompression and check, no output) of
// the same streams in one process, which includes that process's start; its
// start alone (an empty stream) is measured too and reported beside it. Peak memory: the growth of
// the resident high-water mark of a child process that answers the request
// once.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "launcher/context/application_context.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvalinde_launcher::AssetEntry;
using orvalinde_launcher::EmbeddedAssetTable;

namespace {

template <class F>
double median_ms(int runs, F&& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(ms);
  return ms[ms.size() / 2];
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Growth of the high-water mark while a fresh child serves the paths once.
long peak_kib(const EmbeddedAssetTable& table, const std::vector<std::string>& paths) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const long before = max_rss_kib();
    std::size_t bytes = 0;
    for (const auto& path : paths) bytes += table.serve(path).body.size();
    long grown = max_rss_kib() - before;
    if (bytes == 0) grown = -1;
    (void)!::write(pipe_fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long grown = -1;
  (void)!::read(pipe_fds[0], &grown, sizeof grown);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return grown;
}

void report(const char* what, const EmbeddedAssetTable& table, const std::vector<std::string>& paths,
            const fs::path& dir) {
  std::vector<std::string> files;
  std::size_t stored = 0, plain = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const AssetEntry* entry = table.lookup(paths[i]);
    stored += entry->stream.size();
    plain += entry->decompressed_size;
    const auto file = dir / fmt::format("{}-{}.br", std::hash<std::string_view>{}(what), i);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(entry->stream.data()), static_cast<std::streamsize>(entry->stream.size()));
    files.push_back(file.string());
  }
  const int runs = 30;
  const double ours = median_ms(runs, [&] {
    for (const auto& path : paths) {
      if (table.serve(path).status != 200) {
        std::fprintf(stderr, "serving %s failed\n", path.c_str());
        std::exit(1);
      }
    }
  });
  // -t decompresses every stream in full and checks it, writing nothing.
  std::vector<std::string> argv{"brotli", "-t"};
  argv.insert(argv.end(), files.begin(), files.end());
  const double peer = median_ms(runs, [&] {
    const auto result = testing_support::run_command(argv);
    if (result.exit_code != 0) {
      std::fprintf(stderr, "brotli -t failed: %s\n", result.err.c_str());
      std::exit(1);
    }
  });
  std::printf(
      "%s: %zu entries, %zu stored -> %zu bytes: serve %.3f ms, brotli -t %.3f ms (ratio %.2fx), peak +%ld KiB "
      "resident\n",
      what, paths.size(), stored, plain, ours, peer, ours / peer, peak_kib(table, paths));
}

}  // namespace

int main() {
  const auto ctx = orvalinde_launcher::context();
  const auto& table = ctx.assets;
  testing_support::TempDir dir("asset-table-bench");

  // The page and what it preloads, as its own links name them.
  const auto index = table.serve("/index.html");
  std::vector<std::string> page{"/index.html"};
  static const std::regex link(R"re(<link rel="(?:modulepreload|stylesheet)" href="([^"]+)")re");
  for (auto it = std::sregex_iterator(index.body.begin(), index.body.end(), link); it != std::sregex_iterator(); ++it) {
    page.push_back((*it)[1].str());
  }
  const auto largest = std::ranges::max(table.entries(), {}, &AssetEntry::decompressed_size);

  const auto empty = dir / "empty.br";
  std::ofstream(empty, std::ios::binary).put(static_cast<char>(0x06));  // an empty Brotli stream
  const double start_only = median_ms(30, [&] {
    if (testing_support::run_command({"brotli", "-t", empty.string()}).exit_code != 0) std::abort();
  });
  std::printf("brotli -t start-up alone (an empty stream): %.3f ms\n", start_only);
  report("/index.html with preloads", table, page, dir.path());
  report(std::string(largest.key).c_str(), table, {std::string(largest.key)}, dir.path());
  return 0;
}
