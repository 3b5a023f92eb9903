// The processes-holding-a-file lookup against a real child process.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_holders/file_holders.hpp"
#include "testing/support/temp_dir.hpp"

namespace platform {
namespace {

// A child that opens `path`, reports through a pipe that it holds it, and
// waits to be killed.
pid_t spawn_holder(const std::filesystem::path& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Opened after the fork, so the descriptor exists in the child alone and the parent does not
    // count as a holder.
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The result is sent on failure too, so the parent's read gets an answer either way.
    const char ok = fd >= 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // `pause` returns after a handled signal, hence the loop: the file must stay open until the
    // kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Stays 0 if the pipe closes without a byte, which then counts as a failed start.
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  return ok == '1' ? pid : -1;
}

TEST(PlatformFileHolders, FindsTheChildThatHoldsTheFile) {
  testing_support::TempDir dir;
  const auto held = dir.path() / "held.bin";
  const auto free_file = dir.path() / "free.bin";
  // The temporary stream closes at the end of the statement, so the test process holds neither
  // file during the lookups.
  std::ofstream(held) << "x";
  std::ofstream(free_file) << "y";

  const pid_t child = spawn_holder(held);
  ASSERT_GT(child, 0);
  // Both lookups run while the child lives, and their results are asserted only after it is killed
  // and reaped, so a failed check leaves no child behind.
  auto holders = processes_holding_file(held);
  auto nobody = processes_holding_file(free_file);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_TRUE(holders) << holders.error().to_string();
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ((*holders)[0].pid, std::uint32_t(child));
  EXPECT_FALSE((*holders)[0].name.empty());
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST(PlatformFileHolders, MissingFileIsAnError) {
  testing_support::TempDir dir;
  auto holders = processes_holding_file(dir.path() / "none");
  ASSERT_FALSE(holders);
  EXPECT_EQ(holders.error().kind, runtime::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace platform
