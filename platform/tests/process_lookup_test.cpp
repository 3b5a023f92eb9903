/*
 * Looks up real child processes by id and checks the image name and the handle that come back,
 * then tests the UTF-8 helpers on plain strings. `Sleeper` starts a copy of sleep under a chosen
 * name, and `wait_for_exec` must run before a test relies on that name. A lookup has two layers:
 * the outer result tells whether it worked, the inner optional whether such a process is running.
 */
#include "platform/process_lookup.hpp"
#include "platform/process_text.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support/temp_dir.hpp"

namespace {

// A child running a copy of sleep under a chosen file name.
class Sleeper {
 public:
  // The binary is copied under the wanted name because the lookup reports the image's file name.
  // If exec fails, the child leaves through `_exit`, so it does not run the test program's
  // cleanup.
  explicit Sleeper(const std::filesystem::path& image) {
    std::filesystem::copy_file("/bin/sleep", image, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(image.c_str(), image.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() { kill(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }
  // Ends the child without reaping it (it stays a zombie until the end).
  void terminate() { ::kill(pid_, SIGKILL); }
  // Kills and reaps. Resetting the id makes a second call harmless and keeps a later signal from
  // reaching a process that reuses the number.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Waits until exec has replaced the forked image.
void wait_for_exec(pid_t pid, const std::string& name) {
  // Up to 200 tries 5 ms apart, about one second. Until exec completes, the child still runs the
  // test program's image.
  for (int i = 0; i < 200; ++i) {
    auto found = platform::open_process(static_cast<std::uint32_t>(pid));
    if (found && *found && (*found)->image_name == name) return;
    ::usleep(5000);
  }
  FAIL() << "child did not exec " << name;
}

TEST(PlatformProcessLookup, FindsARunningProcessWithItsImageName) {
  testing_support::TempDir dir;
  Sleeper child(dir / "orvalinde launcher");
  wait_for_exec(child.pid(), "orvalinde launcher");
  auto found = platform::open_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->image_name, "orvalinde launcher");
  EXPECT_TRUE((*found)->handle.is_alive());
}

TEST(PlatformProcessLookup, HandleTurnsReadableWhenTheProcessEnds) {
  testing_support::TempDir dir;
  Sleeper child(dir / "sleeper");
  wait_for_exec(child.pid(), "sleeper");
  auto found = platform::open_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(found && *found);
  child.terminate();
  // The handle's descriptor becomes readable when the process ends, so `poll` returns 1 at that
  // point, or 0 after 5 seconds.
  pollfd p{(*found)->handle.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_FALSE((*found)->handle.is_alive());
  // An ended (not yet reaped) process is no longer found.
  auto again = platform::open_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(PlatformProcessLookup, UnknownIdsAreNotFound) {
  // An id that matches no process is a successful lookup with an empty answer and not an error.
  // The largest value turns into -1 when cast to a signed 32-bit id.
  for (std::uint32_t pid : {0u, 4194305u, 4294967295u}) {
    auto found = platform::open_process(pid);
    ASSERT_TRUE(found.has_value()) << pid;
    EXPECT_FALSE(found->has_value()) << pid;
  }
}

TEST(PlatformProcessText, LossyConversionReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  // Every invalid byte becomes its own U+FFFD: the overlong pair gives two, the encoded surrogate
  // three and the cut-off sequence two. The literal is split before "b", which would otherwise be
  // read as another hex digit.
  for (const auto& c : {Case{"plain", "plain", true}, Case{"caf\xc3\xa9", "caf\xc3\xa9", true},
                        Case{"a\xff" "b", "a\xEF\xBF\xBD" "b", false}, Case{"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
                        Case{"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false}, Case{"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", false}}) {
    EXPECT_EQ(platform::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(platform::utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
