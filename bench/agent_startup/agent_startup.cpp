// Starts the built agent 20 times with a stand-in launcher (a copy of sleep
// under the launcher's image name) and reports the time from exec to the URL
// file being present: median, slowest, and whether all stayed under 300 ms.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The strings are taken by value, so the pointer arrays built in the child point into its own
// copies. execve searches no PATH, so argv[0] must be a full path, and env becomes the whole
// environment. A child that cannot exec exits with 127.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the child's output out of the printed report.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    // execve finds the end of each array by its null pointer.
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

int main() {
  testing_support::TempDir dir("agent-startup-bench");
  const auto image = dir / "orvalinde launcher";
  fs::copy_file("/bin/sleep", image);
  const pid_t launcher = spawn({image.string(), "600"}, {});
  // fork returns before the child has reached exec, so this gives the launcher time to run under
  // its image name before an agent looks at its pid.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto agent = testing_support::built_program("duskline");
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    // A new name per start, since a file left by an earlier one would end the wait at once.
    const auto url = dir / fmt::format("u{}.json", i);
    const auto start = Clock::now();
    const pid_t pid = spawn({agent, "--launcher-pid", std::to_string(launcher), "--token", "bench-token", "--url-file", url.string()},
                            {"ProgramData=" + (dir / "pd").string(), "LOCALAPPDATA=" + (dir / "local").string()});
    while (!fs::exists(url) && Clock::now() - start < std::chrono::seconds(5)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Polling can add about 200 us. A start that never writes its file counts as about 5000 ms,
    // which turns the verdict to "no".
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  // The report reads by position: of 20 sorted values, ms[10] is the eleventh, the upper of the
  // middle two.
  std::sort(ms.begin(), ms.end());
  std::printf("agent start-up, exec to URL file, 20 starts: median %.1f ms, fastest %.1f ms, slowest %.1f ms; all under 300 ms: %s\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ms.back() < 300.0 ? "yes" : "no");
  return 0;
}
