#include "duskline/launcher_guard/launcher_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/log.hpp"

namespace {

TEST(DusklineLauncherGuard, ImageNameRule) {
  struct Case {
    const char* name;
    bool ok;
  };
  for (const auto& c : {Case{"orvalinde launcher", true}, Case{"orvalinde launcher.exe", true},
                        Case{"Orvalinde Launcher.exe", true}, Case{"ORVALINDE LAUNCHER", true},
                        Case{"orvalinde launcher.EXE", false}, Case{"orvalinde launcher (2).exe", false},
                        Case{"orvalinde-launcher.exe", false}, Case{"orvalinde_launcher", false},
                        Case{"orvalinde launcher.exe.exe", false}, Case{"", false}, Case{"sleep", false}}) {
    EXPECT_EQ(duskline::launcher_guard::is_launcher_image_name(c.name), c.ok) << c.name;
  }
}

TEST(DusklineLauncherGuard, InitialChecksDecideTheExit) {
  struct Case {
    std::uint32_t pid;
    std::string token;
    int status;
    const char* message;
  };
  const auto self = static_cast<std::uint32_t>(::getpid());  // the test program: not the launcher
  const Case cases[] = {
      {self, "", 1, "empty launcher token, exiting"},
      {4194305u, "t", 0, "launcher process not found, shutting down"},
      {self, "t", 1, "launcher PID does not belong to the launcher, exiting"},
  };
  for (const auto& c : cases) {
    runtime::log::CaptureScope capture;
    auto outcome = duskline::launcher_guard::initial_checks(c.pid, c.token);
    auto* exit = std::get_if<duskline::launcher_guard::ExitWith>(&outcome);
    ASSERT_NE(exit, nullptr) << c.message;
    EXPECT_EQ(exit->status, c.status);
    ASSERT_EQ(capture.sink().events().size(), 1u);
    EXPECT_TRUE(capture.sink().contains(c.message));
  }
}

}  // namespace
