// The atomic replacement on real files, with the fault-injecting file system
// for the failures: the target is whole or untouched, no temporary file is
// left, and the error chain names the step and the file.

#include "duskline/atomic_file/atomic_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "duskline/errors/classification.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace atomic_file_test {

namespace fs = std::filesystem;
using duskline::atomic_file::TempNames;
using duskline::atomic_file::write_blocking;
using platform::Fault;
using platform::FaultOp;

// Only a view: the characters must outlive the call. That holds for the temporaries passed below
// because `write_blocking` has finished before they are destroyed.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The names left in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  // The iteration order of a directory is unspecified, hence the sort. Names starting with a dot
  // are listed too, so a forgotten `.tmp` file would show up.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Always the same names: `taken` first, then `free_name` from attempt `after` on.
struct FixedNames final : TempNames {
  // Attempts count from zero. With `after` = 3, attempts 0, 1 and 2 get `taken` and attempt 3 gets
  // `free_name`, so `asked` ends at 4. The default `after` is out of reach, so `taken` is returned
  // each time.
  std::string taken = ".tmpAAAAAA";
  std::string free_name = ".tmpBBBBBB";
  std::size_t after = SIZE_MAX;
  std::size_t asked = 0;
  std::string name(std::size_t attempt) override {
    ++asked;
    return attempt >= after ? free_name : taken;
  }
};

// The whole chain on one line, outermost step first, joined by ": ".
std::string chain(const duskline::errors::AgentError& e) { return e.alternate(); }

TEST(AtomicFile, ReplacesWholeAndCreatesFolders) {
  testing_support::TempDir dir;
  auto& posix = platform::posix_file_system();
  struct Row {
    fs::path target;
    std::string contents;
  };
  // The order matters: the second row replaces the file the first one made, with fewer bytes, so
  // any old contents left behind would show.
  const std::vector<Row> rows = {
      {dir / "a/b/c/state.json", "{\"x\":1}"},  // missing folders are made
      {dir / "a/b/c/state.json", ""},           // empty contents, replacing
      {dir / "top.json", std::string(100000, 'z')},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(write_blocking(posix, row.target, bytes(row.contents)).has_value());
    EXPECT_EQ(testing_support::read_file(row.target), row.contents);
    // The top folder also holds `a` from the first row, so 2 names are expected there and 1
    // elsewhere. A leftover temporary file would raise the count.
    EXPECT_EQ(names_in(row.target.parent_path()).size(), row.target.parent_path() == dir.path() ? 2u : 1u);
  }
  // A bare file name goes to the current folder.
  const auto cwd = fs::current_path();
  // A bare name has an empty parent path, which must be taken as the current folder. That folder
  // belongs to the whole process, so it is put back before the assertion, which may leave the test
  // early and would otherwise strand later tests in a deleted folder.
  fs::current_path(dir.path());
  auto bare = write_blocking(posix, "bare.json", bytes("b"));
  fs::current_path(cwd);
  ASSERT_TRUE(bare.has_value()) << chain(bare.error());
  EXPECT_EQ(testing_support::read_file(dir / "bare.json"), "b");
  // The asynchronous form.
  // The loop outlives the pool, whose threads may still touch it as a job ends.
  boost::asio::io_context io;
  runtime::BlockingPool pool(2);
  auto done = testing_support::run_awaitable(io, duskline::atomic_file::write(pool, posix, dir / "async.json", "async"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(testing_support::read_file(dir / "async.json"), "async");
}

TEST(AtomicFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  using duskline::errors::ErrorCode;
  struct Row {
    Fault fault;
    std::string want;  // the chain with "{T}" for the target, "{D}" for its folder, "{tmp}" for the temporary file
    ErrorCode code;    // the OS code survives the path beside it
  };
  // The rows go through the steps in order: create the folder, open, write, sync, rename. Open and
  // write errors also name the temporary file, while sync and rename errors do not. The pattern
  // `.tmp` matches the temporary file but not the target's own name.
  const std::vector<Row> rows = {
      {Fault::fail(FaultOp::CreateDirectory, "sub", EACCES), "creating {D}: Permission denied (os error 13)",
       ErrorCode::PermissionDenied},
      {Fault::fail(FaultOp::Open, ".tmp", EACCES),
       "creating temp file for {T}: Permission denied (os error 13) at path \"{tmp}\"", ErrorCode::PermissionDenied},
      {Fault::fail(FaultOp::Open, ".tmp", ENOSPC),
       "creating temp file for {T}: No space left on device (os error 28) at path \"{tmp}\"", ErrorCode::DiskFull},
      {Fault::fail(FaultOp::Write, ".tmp", ENOSPC),
       "writing temp file for {T}: No space left on device (os error 28) at path \"{tmp}\"", ErrorCode::DiskFull},
      {Fault::fail(FaultOp::Sync, ".tmp", EIO), "syncing temp file for {T}: Input/output error (os error 5)", ErrorCode::IoError},
      {Fault::fail(FaultOp::Rename, ".tmp", EACCES), "persisting temp file for {T}: Permission denied (os error 13)",
       ErrorCode::PermissionDenied},
      {Fault::fail(FaultOp::Rename, ".tmp", EBUSY), "persisting temp file for {T}: Device or resource busy (os error 16)",
       ErrorCode::FileLocked},
  };
  for (const auto& row : rows) {
    testing_support::TempDir dir;
    const auto folder = dir / "sub";
    const auto target = folder / "Orvalinde.ok";
    // In the first row the folder must be missing, or there would be no directory to create. The
    // others start with an old file whose survival is checked at the end.
    if (row.fault.op != FaultOp::CreateDirectory) testing_support::write_file(target, "old");
    platform::FaultInjectingFileSystem faulty(platform::posix_file_system());
    faulty.add(row.fault);
    FixedNames names;
    // Both names are the same, so every attempt yields a known name that can be filled in for
    // `{tmp}`.
    names.taken = ".tmpQ1w2E3";
    names.after = 0;
    names.free_name = names.taken;
    auto r = write_blocking(faulty, target, bytes("new"), names);
    ASSERT_FALSE(r.has_value());
    std::string want = row.want;
    auto put = [&](std::string_view key, const std::string& value) {
      // Replaces until the key is gone, so a value must not contain its own key or the loop would
      // never end.
      for (std::size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    };
    put("{T}", target.string());
    put("{D}", folder.string());
    put("{tmp}", (folder / names.taken).string());
    EXPECT_EQ(chain(r.error()), want);
    EXPECT_EQ(duskline::errors::error_code_for(r.error()), row.code) << want;
    if (row.fault.op != FaultOp::CreateDirectory) {
      // After a failed write, sync or rename the temporary file has existed, so finding only the
      // target here shows that it was removed.
      EXPECT_EQ(testing_support::read_file(target), "old");
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"Orvalinde.ok"});
    }
  }
}

TEST(AtomicFile, OnlyCollisionsAreTriedAgainUpToTheLimit) {
  testing_support::TempDir dir;
  auto& posix = platform::posix_file_system();
  testing_support::write_file(dir / ".tmpAAAAAA", "someone's");
  {
    FixedNames names;
    // Three collisions with the existing file, then a free name on the fourth request.
    names.after = 3;
    ASSERT_TRUE(write_blocking(posix, dir / "t.json", bytes("x"), names).has_value());
    EXPECT_EQ(names.asked, 4u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".tmpAAAAAA", "t.json"}));
  }
  {
    // With no free name every attempt collides, and the writer gives up after 65536. The error
    // then names the folder, since no single temporary file is to blame. The "x" expected below
    // was written by the block above.
    FixedNames names;
    auto r = write_blocking(posix, dir / "t.json", bytes("y"), names);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(names.asked, 65536u);
    EXPECT_EQ(chain(r.error()), "creating temp file for " + (dir / "t.json").string() + ": too many temporary files exist at path \"" +
                                    dir.path().string() + "\"");
    EXPECT_EQ(testing_support::read_file(dir / "t.json"), "x");
    EXPECT_EQ(testing_support::read_file(dir / ".tmpAAAAAA"), "someone's");  // never removed
  }
}

TEST(AtomicFile, APlantedLinkAtTheTemporaryNameIsNeitherFollowedNorReplaced) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "victim", "someone else's");
  fs::create_symlink(dir / "victim", dir / ".tmpAAAAAA");
  FixedNames names;
  // Attempt 0 meets the link and must count as a collision; attempt 1 gets the free name.
  names.after = 1;
  ASSERT_TRUE(write_blocking(platform::posix_file_system(), dir / "t.json", bytes("mine"), names).has_value());
  EXPECT_EQ(names.asked, 2u);
  EXPECT_EQ(testing_support::read_file(dir / "t.json"), "mine");
  EXPECT_EQ(testing_support::read_file(dir / "victim"), "someone else's");
  // `is_symlink` looks at the link itself. Together with the unchanged victim it shows that the
  // link was neither written through nor renamed over.
  EXPECT_TRUE(fs::is_symlink(dir / ".tmpAAAAAA"));
}

TEST(AtomicFile, RandomNamesAreSixOfTheSixtyTwoCharacters) {
  auto& names = duskline::atomic_file::random_temp_names();
  std::set<std::string> seen;
  for (std::size_t attempt = 0; attempt < 200; ++attempt) {
    const auto n = names.name(attempt % 5);
    // Four characters of `.tmp` plus six random ones.
    ASSERT_EQ(n.size(), 10u);
    EXPECT_TRUE(n.starts_with(".tmp"));
    // The cast is needed because `isalnum` is undefined for a negative `char`.
    for (char c : n.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
    seen.insert(n);
  }
  // With 62^6, about 57 billion, possible names, repeats among 200 are very unlikely. The bound
  // tolerates a few and still fails for a generator that keeps repeating itself.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace atomic_file_test
