// What the sign-in pays for the device identity: hardware::collect_identity
// (firmware table, the root file system's disks, CPUID, one SHA-256) timed
// over repeated calls, p50 and p99, against `sha256sum` of the firmware table
// in the same run (a process that reads and hashes the largest of those
// sources). The goal is a collection under 200 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/hardware/identity.hpp"
#include "testing/support/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
std::vector<double> times_ms(int runs, F&& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double at(const std::vector<double>& sorted, double quantile) {
  return sorted[static_cast<std::size_t>(quantile * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main() {
  constexpr int kRuns = 50;
  std::size_t length = 0;
  const auto ours = times_ms(kRuns, [&] { length = launcher::hardware::collect_identity().value_or("").size(); });
  const auto peer = times_ms(kRuns, [] {
    (void)testing_support::run_command({"sha256sum", "/sys/firmware/dmi/tables/DMI"});
  });
  fmt::print("device identity ({} characters), {} runs\n", length, kRuns);
  fmt::print("  collect_identity p50 {:.2f} ms, p99 {:.2f} ms (goal: under 200 ms)\n", at(ours, 0.5), at(ours, 0.99));
  fmt::print("  sha256sum of the firmware table p50 {:.2f} ms; collect_identity / sha256sum {:.2f}\n", at(peer, 0.5),
             at(ours, 0.5) / at(peer, 0.5));
  return 0;
}
