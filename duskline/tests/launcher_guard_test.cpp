/*
 * Pins down how the launcher guard turns a PID and a token into an exit. One test covers the image
 * name rule alone; the other runs the initial checks as a whole and compares the exit status with
 * the single log event that explains it. The process lookup is passed in as a function, so a case
 * can make it fail or prove that it was not reached, while the remaining cases query the real
 * system.
 */
#include "duskline/launcher_guard/launcher_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process_lookup.hpp"
#include "runtime/io_error.hpp"
#include "runtime/log.hpp"

namespace {

TEST(DusklineLauncherGuard, ImageNameRule) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Letter case is ignored in the name itself but not in the suffix: one lowercase .exe may
  // follow, so "orvalinde launcher.EXE" and "orvalinde launcher.exe.exe" both fail.
  for (const auto& c : {Case{"orvalinde launcher", true}, Case{"orvalinde launcher.exe", true},
                        Case{"Orvalinde Launcher.exe", true}, Case{"ORVALINDE LAUNCHER", true},
                        Case{"orvalinde launcher.EXE", false}, Case{"orvalinde launcher (2).exe", false},
                        Case{"orvalinde-launcher.exe", false}, Case{"orvalinde_launcher", false},
                        Case{"orvalinde launcher.exe.exe", false}, Case{"", false}, Case{"sleep", false}}) {
    EXPECT_EQ(duskline::launcher_guard::is_launcher_image_name(c.name), c.ok) << c.name;
  }
}

TEST(DusklineLauncherGuard, InitialChecksDecideTheExit) {
  using duskline::launcher_guard::ProcessOpener;
  struct Case {
    std::uint32_t pid;
    std::string token;
    int status;
    const char* message;
    ProcessOpener open = platform::open_process;
    const char* error = nullptr;  // the event's `error` field, when it has one
  };
  // The system cannot answer the lookup (no pidfd support, /proc unreadable).
  const ProcessOpener unanswerable = [](std::uint32_t) -> std::expected<std::optional<platform::FoundProcess>, runtime::IoError> {
    return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::Unsupported, "pidfd_open is not supported"));
  };
  const ProcessOpener never_called = [](std::uint32_t) -> std::expected<std::optional<platform::FoundProcess>, runtime::IoError> {
    ADD_FAILURE() << "the token is checked before any lookup";
    return std::nullopt;
  };
  const auto self = static_cast<std::uint32_t>(::getpid());  // the test program: not the launcher
  // The rows follow the order of the checks: token, lookup, existence, identity. Only a launcher
  // that is already gone gives status 0; the other refusals give 1. PID 4194305 is above the
  // highest that Linux hands out, so the real lookup finds nothing.
  const Case cases[] = {
      {self, "", 1, "empty launcher token, exiting", never_called},
      {self, "t", 1, "cannot query the launcher process, exiting", unanswerable, "pidfd_open is not supported"},
      {4194305u, "t", 0, "launcher process not found, shutting down"},
      {self, "t", 1, "launcher PID does not belong to the launcher, exiting"},
  };
  for (const auto& c : cases) {
    runtime::log::CaptureScope capture;
    auto outcome = duskline::launcher_guard::initial_checks(c.pid, c.token, c.open);
    auto* exit = std::get_if<duskline::launcher_guard::ExitWith>(&outcome);
    ASSERT_NE(exit, nullptr) << c.message;
    EXPECT_EQ(exit->status, c.status) << c.message;
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].message, c.message);
    if (c.error) {
      EXPECT_EQ(events[0].field_value("error"), c.error);
      EXPECT_EQ(events[0].field_value("launcher_pid"), std::to_string(c.pid));
    }
  }
}

}  // namespace
