// What the mount gate costs a launch: gate_incomplete_containers over a
// tree of 20,000 files in 500 containers of one pinned manifest (every
// member's metadata read, every container complete, so nothing is deleted
// and each run sees the same tree), against `find ROOT -type f -printf
// '%s %T@\n'` over the same tree in the same run. Warm: one untimed run of
// each first. Goal: the gate at most twice find's time.
#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "duskline/game_launcher/mount_gate.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace gl = duskline::game_launcher;
using Clock = std::chrono::steady_clock;

constexpr int kContainers = 500;
constexpr int kMembers = 40;
constexpr std::int64_t kTime = 1'700'000'000'000'000'000;

template <class F>
double median_ms(int runs, F&& work) {
  std::vector<double> ms;
  work();  // warm
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  testing_support::TempDir root("mount-gate-bench");
  auto& files = platform::posix_file_system();
  gl::CachedModuleManifest manifest;
  manifest.manifest_id = 1;
  manifest.pinned = true;
  for (int c = 0; c < kContainers; ++c) {
    for (int m = 0; m < kMembers; ++m) {
      const auto extension = m == 0 ? std::string("pak") : m == 1 ? std::string("ucas") : fmt::format("f{:02}", m);
      const auto path = fmt::format("Content/Paks/d{:02}/chunk{:03}.{}", c % 20, c, extension);
      testing_support::write_file(root / path, std::string(static_cast<std::size_t>(m % 7), 'x'));
      if (!files.set_modified_time(root / path, kTime + c)) {
        fmt::print(stderr, "cannot set the time of {}\n", path);
        return 1;
      }
      manifest.files.push_back({path, static_cast<std::uint64_t>(m % 7), static_cast<std::uint64_t>(kTime + c)});
    }
  }
  const std::vector<gl::GateManifest> manifests{{&manifest, true}};
  std::size_t retained = 0;
  const auto ours = median_ms(9, [&] {
    retained = gl::gate_incomplete_containers(files, root.path(), manifests, {}, {}).retained.size();
  });
  const auto peer = median_ms(9, [&] {
    (void)testing_support::run_command({"find", root.path().string(), "-type", "f", "-printf", "%s %T@\\n"});
  });
  fmt::print("mount gate over {} files in {} containers ({} paks kept), median of 9 warm runs\n", kContainers * kMembers,
             kContainers, retained);
  fmt::print("  gate_incomplete_containers {:.2f} ms; find -printf '%s %T@' {:.2f} ms; gate / find {:.2f} (goal: at most 2)\n",
             ours, peer, ours / peer);
  return retained == kContainers ? 0 : 1;
}
