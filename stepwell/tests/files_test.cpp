// Path primitives on the POSIX layer, and a link swapped in at every call.
#include "stepwell/windows/files.hpp"
#include "stepwell/windows/paths.hpp"
#include "support/world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

namespace sw = stepwell::windows;
namespace fs = std::filesystem;

class StepwellFiles : public ::testing::Test {
 protected:
  stepwell::testing::World world;
  sw::PosixFileSystem files{sw::PosixFileSystemOptions{world.drives(), false, {}}};
};

TEST_F(StepwellFiles, KindsAndLinkRefusal) {
  world.write_file("C:\\Games\\Launcher\\a.txt");
  fs::create_directories(world.c() / "elsewhere");
  fs::create_directory_symlink(world.c() / "elsewhere", world.host("C:\\Games\\Linked"));
  EXPECT_EQ(sw::path_kind(files, "C:\\Games\\Launcher\\a.txt"), sw::PathKind::File);
  EXPECT_EQ(sw::path_kind(files, "C:\\games\\LAUNCHER"), sw::PathKind::Directory);
  EXPECT_EQ(sw::path_kind(files, "C:\\Games\\Linked"), sw::PathKind::ReparsePoint);
  EXPECT_EQ(sw::path_kind(files, "C:\\Games\\Missing\\x"), sw::PathKind::Missing);
  EXPECT_TRUE(sw::reject_reparse_points(files, "C:\\Games\\Launcher\\new\\deeper").has_value());
  EXPECT_EQ(sw::reject_reparse_points(files, "C:\\Games\\Linked\\x\\y").error(),
            "A junction or symbolic link cannot be modified by setup.");
  EXPECT_EQ(sw::reject_reparse_points(files, "Games\\x").error(), "Installer paths must be absolute.");
}

TEST_F(StepwellFiles, OwnedRemoval) {
  world.write_file("C:\\D\\ro.txt");
  world.write_file("C:\\D\\plain.txt");
  fs::create_directories(world.host("C:\\D\\sub"));
  ::chmod(world.host("C:\\D\\ro.txt").c_str(), 0444);
  EXPECT_EQ(files.delete_file("C:\\D\\ro.txt").error().code, sw::kAccessDenied);  // as the system does
  EXPECT_TRUE(sw::remove_owned_file(files, "C:\\D\\ro.txt").has_value());
  EXPECT_TRUE(sw::remove_owned_file(files, "C:\\D\\PLAIN.TXT").has_value());
  EXPECT_FALSE(fs::exists(world.host("C:\\D\\plain.txt")));
  EXPECT_EQ(sw::remove_owned_file(files, "C:\\D\\plain.txt").error(),
            "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(sw::remove_owned_file(files, "C:\\D\\sub").error(), "Cannot remove owned installer file: Access is denied. (os error 5)");
  world.write_file("C:\\D\\sub\\x");
  EXPECT_EQ(sw::remove_empty_owned_directory(files, "C:\\D\\sub").error(),
            "Cannot remove empty owned directory: The directory is not empty. (os error 145)");
}

TEST_F(StepwellFiles, Listing) {
  fs::create_directories(world.host("C:\\L\\empty"));
  world.write_file("C:\\L\\b");
  world.write_file("C:\\L\\A");
  world.write_file("C:\\L\\c");
  EXPECT_EQ(sw::list_directory(files, "C:\\L\\empty")->size(), 0u);
  EXPECT_EQ(*sw::list_directory(files, "C:\\L"), (std::vector<std::string>{"C:\\L\\A", "C:\\L\\b", "C:\\L\\c", "C:\\L\\empty"}));
  EXPECT_EQ(sw::list_directory(files, "C:\\L\\b").error(),
            "Cannot inspect installer directory: The directory name is invalid. (os error 267)");
}

TEST_F(StepwellFiles, ProtectedFoldersNeedElevation) {
  fs::create_directories(world.host("C:\\Program Files"));
  EXPECT_EQ(files.create_directory("C:\\program files\\X", "").error().code, sw::kAccessDenied);
  sw::PosixFileSystem elevated(sw::PosixFileSystemOptions{world.drives(), true, {}});
  EXPECT_TRUE(elevated.create_directory("C:\\Program Files\\X", "").has_value());
  EXPECT_EQ(elevated.create_directory("C:\\Program Files\\x", "").error().code, sw::kAlreadyExists);
}

// At call N of a sequence of changes inside the installation directory, a
// second thread replaces the directory with a link to a folder outside it.
// Whatever N, nothing outside changes.
TEST_F(StepwellFiles, LinkSwappedInAtAnyCallNeverRedirectsAChange) {
  const fs::path outside = world.root() / "outside";
  auto reset = [&] {
    fs::remove_all(world.c() / "Games");
    fs::remove_all(outside);
    for (const fs::path& base : {world.host("C:\\Games\\Launcher"), outside}) {
      fs::create_directories(base / "resources" / "empty");
      for (auto name : {"victim.txt", "resources/app.asar", "context.ini"}) std::ofstream(base / name) << "keep";
    }
  };
  auto snapshot = [&] {
    std::vector<std::string> entries;
    for (auto& e : fs::recursive_directory_iterator(outside))
      entries.push_back(e.path().string() + (e.is_regular_file() ? "=" + stepwell::testing::read_host_file(e.path()) : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  reset();
  const auto before = snapshot();

  for (int swap_at = 1;; ++swap_at) {
    reset();
    int calls = 0;
    bool swapped = false;
    sw::PosixFileSystemOptions options{world.drives(), false, {}};
    options.before_call = [&](std::string_view, std::string_view) {
      if (++calls != swap_at) return;
      std::thread([&] {
        const fs::path dir = world.host("C:\\Games\\Launcher");
        fs::rename(dir, world.host("C:\\Games\\Launcher.moved"));
        fs::create_directory_symlink(outside, dir);
      }).join();
      swapped = true;
    };
    sw::PosixFileSystem swapping(std::move(options));
    const std::string dir = "C:\\Games\\Launcher";
    (void)sw::remove_owned_file(swapping, dir + "\\victim.txt");
    (void)sw::remove_owned_file(swapping, dir + "\\resources\\app.asar");
    (void)sw::remove_empty_owned_directory(swapping, dir + "\\resources\\empty");
    (void)swapping.write_file(dir + "\\context.ini", "changed");
    (void)swapping.create_directory(dir + "\\made", "D:P");
    (void)swapping.set_read_only(dir + "\\resources", true);
    EXPECT_EQ(snapshot(), before) << "swap at call " << swap_at;
    if (!swapped) break;  // every call of the sequence has been tried
  }
}

}  // namespace

namespace {

// The crash point of the test tooling: a plain crash ends the process before
// the Nth change, a torn one counts only buffer writes and leaves half of
// the Nth on disk. Each case runs in a child process that it ends.
TEST_F(StepwellFiles, CrashPointEndsTheProcessAtItsCall) {
  struct Case {
    long at;
    bool torn;
    const char* first;   // bytes of C:\D\a.bin after the end, "-" for none
    const char* second;  // the same for C:\D\b.bin
    bool kept;           // keep.txt still there
  };
  const Case cases[] = {
      {1, false, "-", "-", true},         // before the first write
      {2, false, "abcdef", "-", true},    // before the deletion
      {3, false, "abcdef", "-", false},   // before the second write
      {1, true, "abc", "-", true},        // half of the first write
      {2, true, "abcdef", "uvw", false},  // the deletion is no write; half of the second
  };
  for (const auto& c : cases) {
    for (auto name : {"a.bin", "b.bin"}) fs::remove(world.host(std::string("C:\\D\\") + name));
    world.write_file("C:\\D\\keep.txt", "keep");
    auto crash_run = [&] {
      sw::CrashPoint crash(c.at, c.torn);
      sw::PosixFileSystem crashing(sw::PosixFileSystemOptions{world.drives(), false, {}, &crash});
      (void)crashing.create_file_durably("C:\\D\\a.bin", "abcdef");
      (void)crashing.delete_file("C:\\D\\keep.txt");
      (void)crashing.create_file_durably("C:\\D\\b.bin", "uvwxyz");
      std::exit(0);
    };
    EXPECT_EXIT(crash_run(), ::testing::ExitedWithCode(99), "") << c.at << c.torn;
    auto bytes = [&](const char* name) {
      auto host = world.host(std::string("C:\\D\\") + name);
      return fs::exists(host) ? stepwell::testing::read_host_file(host) : std::string("-");
    };
    EXPECT_EQ(bytes("a.bin"), c.first) << c.at << c.torn;
    EXPECT_EQ(bytes("b.bin"), c.second) << c.at << c.torn;
    EXPECT_EQ(fs::exists(world.host("C:\\D\\keep.txt")), c.kept) << c.at << c.torn;
  }
}

}  // namespace
