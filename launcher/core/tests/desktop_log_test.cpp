/*
 * Checks the desktop log in two steps: the line formatter against a table of inputs, then the log
 * object on a real temporary folder. The fixture fixes the clock at 42 seconds, so appended lines
 * start with "[42]", and gathers what the log reports about failed writes in `errors`. The file
 * tests append through the log and read the file back whole, so lost, torn or extra text shows up.
 */
#include "launcher/core/desktop_log/desktop_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "launcher/core/tests/support/core_test_support.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::desktop_log::DesktopLog;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing_support::read_file;
using testing_support::TempDir;

struct FormatCase {
  const char* name;
  long long at;
  std::string scope;
  std::string message;
  std::string expected;
};

class DesktopLogFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DesktopLogFormat, WritesOneEscapedLine) {
  const auto& c = GetParam();
  EXPECT_EQ(launcher::desktop_log::format_line(system_clock::time_point(seconds(c.at)), c.scope, c.message), c.expected);
}

// A carriage return and a line feed each become a backslash and a letter, in the scope as in the
// message, so one record stays one line. Time -86400, one day before the epoch, is written as 0.
INSTANTIATE_TEST_SUITE_P(
    Launcher, DesktopLogFormat,
    ::testing::Values(FormatCase{"plain", 1700000000, "startup", "hello", "[1700000000] [startup] hello\n"},
                      FormatCase{"crlf_message", 5, "ui", "a\r\nb", "[5] [ui] a\\r\\nb\n"},
                      FormatCase{"lf_scope", 5, "sc\nope", "m", "[5] [sc\\nope] m\n"},
                      FormatCase{"empty_parts", 0, "", "", "[0] [] \n"},
                      FormatCase{"before_1970", -86400, "startup", "x", "[0] [startup] x\n"},
                      FormatCase{"unicode_kept", 1, "é", "\t✓", "[1] [é] \t✓\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class DesktopLogFile : public ::testing::Test {
 protected:
  TempDir dir{"orv-desklog"};
  launcher::Environment env = launcher_test::environment_of({{"LOCALAPPDATA", (dir / "local").string()}}, dir.path());
  fs::path file = dir / "local" / "ProjectOrvalinde" / "Logs" / "Orvalinde Launcher.log";
  std::vector<std::string> errors;
  // Declared last because members are built in order: it takes `env`, and its second callback
  // writes to `errors`.
  DesktopLog log{env, [] { return system_clock::time_point(seconds(42)); },
                 [this](std::string_view line) { errors.emplace_back(line); }};
};

TEST_F(DesktopLogFile, FirstLineCreatesTheFolderAndTheFileAndADeletedFileIsRecreated) {
  auto path = log.path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, file);
  EXPECT_TRUE(fs::exists(file));
  log.append("startup", "one");
  log.append("services", "two");
  EXPECT_EQ(read_file(file), "[42] [startup] one\n[42] [services] two\n");
  // The next append must go by the path again; a handle kept from before would write to the
  // deleted file.
  fs::remove(file);
  log.append("startup", "three");
  EXPECT_EQ(read_file(file), "[42] [startup] three\n");
  EXPECT_TRUE(errors.empty());
}

TEST_F(DesktopLogFile, EachFailedAppendReportsOneLineAndTheCallerGoesOn) {
  // Creates the empty file while that is still possible; the modes set next stop writes to it but
  // let another user reach the folder.
  ASSERT_TRUE(log.path());
  ::chmod(file.c_str(), 0444);
  ::chmod(dir.path().c_str(), 0755);
  // In a child without root's rights, so the read-only file refuses writes.
  const int reported = launcher_test::run_in_child(
      [&] {
        errors.clear();
        for (int i = 0; i < 3; ++i) log.append("startup", "lost");
        for (const auto& e : errors) {
          // 100 marks a wrongly worded report, so it cannot be taken for the expected count of 3.
          if (!e.starts_with("[logging] Failed to write desktop log: ") || !e.ends_with("\n")) return 100;
        }
        return static_cast<int>(errors.size());
      },
      /*unprivileged=*/true);
  EXPECT_EQ(reported, 3);
  EXPECT_EQ(read_file(file), "");
}

TEST_F(DesktopLogFile, ConcurrentAppendsLeaveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.append("t" + std::to_string(t), "line " + std::to_string(i) + " of many");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(file));
  std::string line;
  std::vector<int> per_thread(kThreads, 0);
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    char tail[16] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "[42] [t%d] line %d of %15s", &t, &i, tail), 3) << line;
    ASSERT_STREQ(tail, "many");
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ++per_thread[static_cast<std::size_t>(t)];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  // The total alone would miss a line lost by one thread and doubled by another.
  for (int n : per_thread) EXPECT_EQ(n, kLines);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
