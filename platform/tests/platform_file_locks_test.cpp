// The open modes and file facilities a private scratch file needs: exclusive
// private creation, the lock, the file's own status, reads from memory and
// blocks set aside; on real temporary files, then through the fault layer.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system/fault_injecting_file_system.hpp"
#include "platform/file_system/file_system.hpp"
#include "testing/support/temp_dir.hpp"

namespace platform {
namespace {

using testing_support::TempDir;

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Follows one private file through its life: created, compared with its name, refused a second
// creation, then locked through one handle and contested through another.
TEST(PlatformFileLocks, APrivateFileIsNewOwnerOnlyAndLockedByOneHolder) {
  TempDir dir;
  auto& fs = posix_file_system();
  const auto path = dir.path() / "scratch";
  // The umask belongs to the whole process, so the old value is put back straight after the open,
  // before an assertion can leave the test.
  const mode_t old_umask = ::umask(0177);  // a strict umask must not take the owner's write bit
  auto made = fs.open(path, OpenMode::CreatePrivate);
  ::umask(old_umask);
  ASSERT_TRUE(made);
  auto status = (*made)->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, EntryKind::File);
  EXPECT_EQ(status->mode, 0600u);
  EXPECT_TRUE(status->owned_by_me);
  auto named = fs.symlink_status(path);
  ASSERT_TRUE(named);
  // Device and inode together identify a file, so equal pairs show that the name leads to the very
  // file behind the open handle.
  EXPECT_EQ(std::pair(named->device, named->inode), std::pair(status->device, status->inode));

  auto again = fs.open(path, OpenMode::CreatePrivate);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, runtime::IoErrorKind::AlreadyExists);

  // The result has three outcomes: true when the lock was taken, false when another holder has it,
  // and an error when the attempt itself failed.
  EXPECT_EQ((*made)->try_lock_exclusive().value(), true);
  auto other = fs.open(path, OpenMode::ReadWithoutWaiting);
  ASSERT_TRUE(other);
  // The lock belongs to the open handle and not to the process, so a second handle in the same
  // process is refused as well.
  EXPECT_EQ((*other)->try_lock_exclusive().value(), false);
  made->reset();  // closing gives the lock up
  EXPECT_EQ((*other)->try_lock_exclusive().value(), true);
}

TEST(PlatformFileLocks, AFileOfAnotherUserIsNotOwnedByMeThroughEitherStatus) {
  // Only root may give a file away, so for other users the test is skipped and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  auto& fs = posix_file_system();
  const auto path = dir.path() / "theirs";
  std::ofstream(path) << "x";
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  auto named = fs.symlink_status(path);
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->owned_by_me);
  auto opened = fs.open(path, OpenMode::Read);
  ASSERT_TRUE(opened);
  // Ownership is worked out on two routes, by name above and from the open handle here, and both
  // must agree.
  auto status = (*opened)->status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->owned_by_me);
}

TEST(PlatformFileLocks, OpeningWithoutWaitingPassesAPipeAndOnlyTheFollowingModeTakesALink) {
  TempDir dir;
  auto& fs = posix_file_system();
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  auto pipe = fs.open(dir.path() / "pipe", OpenMode::ReadWithoutWaiting);  // would block without a writer
  ASSERT_TRUE(pipe);
  // A pipe opens without error, so a caller that wants a regular file has to look at the kind
  // afterwards.
  EXPECT_EQ((*pipe)->status().value().kind, EntryKind::Other);

  std::ofstream(dir.path() / "target") << "linked";
  // The target is relative, so it is resolved from the link's own folder.
  std::filesystem::create_symlink("target", dir.path() / "link");
  EXPECT_FALSE(fs.open(dir.path() / "link", OpenMode::Read));
  EXPECT_FALSE(fs.open(dir.path() / "link", OpenMode::ReadWithoutWaiting));
  auto followed = fs.open(dir.path() / "link", OpenMode::ReadFollowingLink);
  ASSERT_TRUE(followed);
  std::vector<std::uint8_t> back(6);
  ASSERT_EQ((*followed)->read_at(0, back).value(), 6u);
  EXPECT_EQ(back, text_bytes("linked"));
}

TEST(PlatformFileLocks, SettingBlocksAsideKeepsTheLengthAndReadsFromMemoryTakeOnlyTheFile) {
  TempDir dir;
  auto& fs = posix_file_system();
  auto file = fs.open(dir.path() / "f", OpenMode::CreateOrOpen);
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)->write_at(0, text_bytes("0123456789")).value(), 10u);
  // Setting blocks aside is optional: a file system without it may answer Unsupported, but no
  // other error is accepted.
  if (auto set_aside = (*file)->reserve(0, 1 << 20); !set_aside) {
    EXPECT_EQ(set_aside.error().kind, runtime::IoErrorKind::Unsupported);
  }
  // Reserving 1 MiB must not show in the length, which stays at the 10 bytes written.
  EXPECT_EQ((*file)->len().value(), 10u);
  std::vector<std::uint8_t> dest(16, '.');
  const auto n = (*file)->read_in_memory_at(4, dest);  // 0 where the system cannot tell
  // From offset 4 a 10-byte file has 6 bytes left, so the 16-byte buffer can receive at most 6.
  // Fewer is allowed, as only data already in memory is handed over, and the next line compares
  // just the bytes that arrived.
  ASSERT_LE(n, 6u);
  EXPECT_EQ(std::string(dest.begin(), dest.begin() + long(n)), std::string("456789").substr(0, n));
}

TEST(PlatformFileLocks, FaultsReachTheNewFacilities) {
  TempDir dir;
  FaultInjectingFileSystem fs(posix_file_system());
  auto file = fs.open(dir.path() / "f", OpenMode::CreatePrivate);
  ASSERT_TRUE(file);
  // The file is opened and filled before any fault is added, so the faults below hit only the
  // calls under test.
  ASSERT_EQ((*file)->write_at(0, text_bytes("abc")).value(), 3u);
  fs.add(Fault::fail(FaultOp::Reserve, "f", ENOSPC, 1));
  fs.add(Fault::fail(FaultOp::Lock, "f", ENOLCK, 1));
  fs.add(Fault::fail(FaultOp::Status, "f", EIO, 1));
  EXPECT_EQ((*file)->reserve(0, 4096).error().raw_os_error, ENOSPC);
  EXPECT_EQ((*file)->try_lock_exclusive().error().raw_os_error, ENOLCK);
  EXPECT_EQ((*file)->status().error().raw_os_error, EIO);
  // A pending read fault makes the read from memory take nothing and waits
  // for the read that reports it.
  fs.add(Fault::fail(FaultOp::Read, "f", EIO, 1));
  std::vector<std::uint8_t> dest(3);
  // This read returns a bare count and has no way to report an error, so it answers 0 and leaves
  // the fault in place for `read_at`.
  EXPECT_EQ((*file)->read_in_memory_at(0, dest), 0u);
  EXPECT_EQ((*file)->read_at(0, dest).error().raw_os_error, EIO);
  EXPECT_EQ((*file)->read_at(0, dest).value(), 3u);
  // Reserve, lock, status and the one failed read make four; the read from memory that backed off
  // is not counted.
  EXPECT_EQ(fs.fired(), 4u);
}

}  // namespace
}  // namespace platform
