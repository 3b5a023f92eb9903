// The POSIX file system and the fault-injecting one, on real temporary files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system/fault_injecting_file_system.hpp"
#include "platform/file_system/file_system.hpp"
#include "testing/support/temp_dir.hpp"

namespace platform {
namespace {

using testing_support::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PlatformFileSystem, PositionalTransfersAndLength) {
  TempDir dir;
  auto& fs = posix_file_system();
  auto file = fs.open(dir.path() / "a.bin", OpenMode::CreateOrOpen);
  ASSERT_TRUE(file);
  const auto data = bytes("hello");
  // Writing 5 bytes at offset 3 of an empty file makes it 8 long, and the 3 skipped bytes must
  // read as zeros.
  ASSERT_EQ((*file)->write_at(3, data).value(), 5u);
  EXPECT_EQ((*file)->len().value(), 8u);
  // The buffer is filled with a non-zero value first, so zeros found later must have come from the
  // read.
  std::vector<std::uint8_t> back(8, 0xEE);
  ASSERT_EQ((*file)->read_at(0, back).value(), 8u);
  EXPECT_EQ(back, (std::vector<std::uint8_t>{0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ((*file)->read_at(8, back).value(), 0u);  // end of file
  // `set_len` also shortens: the file is cut from 8 bytes to 2.
  ASSERT_TRUE((*file)->set_len(2));
  EXPECT_EQ((*file)->len().value(), 2u);
}

// Growing a file must keep the old bytes, give zeros for the new range and, where possible, claim
// the disk space at once, so that later writes into the range do not find the disk full.
TEST(PlatformFileSystem, ExtensionKeepsContentReadsZerosAndIsAllocated) {
  TempDir dir;
  auto& fs = posix_file_system();
  const auto path = dir.path() / "grow.bin";
  auto file = fs.open(path, OpenMode::CreateOrOpen);
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)->write_at(0, bytes("abc")).value(), 3u);
  constexpr std::uint64_t kLen = 1 << 20;
  ASSERT_TRUE((*file)->set_len(kLen));
  EXPECT_EQ((*file)->len().value(), kLen);
  std::vector<std::uint8_t> back(kLen, 0xEE);
  ASSERT_EQ((*file)->read_at(0, back).value(), kLen);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 3), "abc");
  EXPECT_TRUE(std::all_of(back.begin() + 3, back.end(), [](std::uint8_t b) { return b == 0; }));
  // Where the file system allocates on request, the extension is no hole.
  const auto probe = dir.path() / "probe.bin";
  // A separate file in the same folder tells whether this file system supports `fallocate`,
  // without touching the file under test.
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const bool allocates = ::fallocate(fd, 0, 0, 4096) == 0;
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // `st_blocks` counts units of 512 bytes, so a fully allocated file of 1 MiB shows at least 2048
  // of them, while a file with a hole shows fewer.
  if (allocates) EXPECT_GE(std::uint64_t(st.st_blocks) * 512, kLen);
  // Cutting and growing again still works.
  ASSERT_TRUE((*file)->set_len(1));
  // After the cut to 1 byte only "a" is left. Growing to 5 must bring back zeros and not the
  // earlier "bc".
  ASSERT_TRUE((*file)->set_len(5));
  ASSERT_EQ((*file)->read_at(0, back).value(), 5u);
  // The length 5 is passed explicitly, since the string would otherwise end at its first zero
  // byte.
  EXPECT_EQ(std::string(back.begin(), back.begin() + 5), std::string("a\0\0\0\0", 5));
}

TEST(PlatformFileSystem, StatusRemovalAndOpenErrors) {
  TempDir dir;
  auto& fs = posix_file_system();
  EXPECT_EQ(fs.open(dir.path() / "missing", OpenMode::Read).error().kind, runtime::IoErrorKind::NotFound);
  std::filesystem::create_directory(dir.path() / "d");
  std::filesystem::create_symlink("d", dir.path() / "link");
  EXPECT_EQ(fs.symlink_status(dir.path() / "d")->kind, EntryKind::Directory);
  // The link points to a directory but is reported as a link, because the status describes the
  // entry and does not follow it.
  EXPECT_EQ(fs.symlink_status(dir.path() / "link")->kind, EntryKind::Symlink);
  // Opening refuses to follow a link at the last component.
  EXPECT_FALSE(fs.open(dir.path() / "link", OpenMode::Read));
  // Removing the link takes away the link alone; the directory it points to is still there for the
  // next line to remove.
  EXPECT_TRUE(fs.remove_file(dir.path() / "link"));
  EXPECT_TRUE(fs.remove_directory(dir.path() / "d"));
  EXPECT_EQ(fs.symlink_status(dir.path() / "d").error().kind, runtime::IoErrorKind::NotFound);
  // The answer is a bool inside a result, so "not allowed" and "could not find out" stay distinct.
  EXPECT_TRUE(fs.may_modify_directory(dir.path()).value());
}

TEST(PlatformFileSystem, CreateNewTakesOnlyAFreeName) {
  TempDir dir;
  auto& fs = posix_file_system();
  std::ofstream(dir.path() / "victim") << "kept";
  std::filesystem::create_symlink("victim", dir.path() / "link");
  std::filesystem::create_symlink("nowhere", dir.path() / "dangling");
  // A name counts as taken whatever stands there: a file, a link to a file, or a link whose target
  // does not exist.
  for (const char* name : {"victim", "link", "dangling"}) {
    auto taken = fs.open(dir.path() / name, OpenMode::CreateNew);
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().kind, runtime::IoErrorKind::AlreadyExists) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));  // a link's target is never created
  std::ifstream in(dir.path() / "victim");
  // The refused attempts must not have emptied the file, neither directly nor through the link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  auto fresh = fs.open(dir.path() / "fresh", OpenMode::CreateNew);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->write_at(0, bytes("new")).value(), 3u);
}

TEST(PlatformFileSystem, LinksDirectoriesModesAndTimesActOnTheEntryItself) {
  TempDir dir;
  auto& fs = posix_file_system();
  const auto target = dir.path() / "target";
  std::ofstream(target) << "t";
  ASSERT_TRUE(fs.set_mode(target, 0600));
  // Times are nanoseconds since the epoch: this one is 1000 seconds and 123 ns, so losing the fine
  // part would show in the comparison below.
  ASSERT_TRUE(fs.set_modified_time(target, 1'000'000'000'123));
  ASSERT_TRUE(fs.create_symlink("target", dir.path() / "link"));
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "link"), "target");
  // A link's own time changes; its mode cannot, and the target keeps both.
  ASSERT_TRUE(fs.set_modified_time(dir.path() / "link", -1'500'000'000));
  // A time before the epoch with a fraction: -1.5 s has to be split into -2 s plus 500,000,000 ns
  // for the system call, because the nanosecond part may not be negative.
  EXPECT_EQ(fs.symlink_status(dir.path() / "link")->modified_ns, -1'500'000'000);
  EXPECT_FALSE(fs.set_mode(dir.path() / "link", 0400));
  EXPECT_EQ(fs.symlink_status(target)->mode, 0600u);
  EXPECT_EQ(fs.symlink_status(target)->modified_ns, 1'000'000'000'123);
  ASSERT_TRUE(fs.create_directory(dir.path() / "d"));
  // Creating a single directory reports an existing one as an error, unlike `create_directories`,
  // which accepts it.
  EXPECT_EQ(fs.create_directory(dir.path() / "d").error().kind, runtime::IoErrorKind::AlreadyExists);
  EXPECT_EQ(fs.create_symlink("x", dir.path() / "d").error().kind, runtime::IoErrorKind::AlreadyExists);
}

TEST(PlatformFileSystem, ReadLinkGivesTheTargetVerbatimAndRefusesAnythingElse) {
  TempDir dir;
  FaultInjectingFileSystem fs(posix_file_system());
  // Longer than the first buffer the read tries, and never resolved.
  const std::string long_target = "../" + std::string(300, 'x') + "/a b";
  // The target has 3 + 300 + 4 = 307 characters and points nowhere; creating and reading a link
  // must not depend on the target existing.
  ASSERT_TRUE(fs.create_symlink(long_target, dir.path() / "long"));
  ASSERT_TRUE(fs.create_symlink("t", dir.path() / "short"));
  std::ofstream(dir.path() / "file") << "f";
  EXPECT_EQ(fs.read_link(dir.path() / "long").value(), long_target);
  EXPECT_EQ(fs.read_link(dir.path() / "short").value(), "t");
  // A regular file gives InvalidInput and a missing name NotFound, so a caller can tell "not a
  // link" from "not there".
  EXPECT_EQ(fs.read_link(dir.path() / "file").error().kind, runtime::IoErrorKind::InvalidInput);
  EXPECT_EQ(fs.read_link(dir.path() / "absent").error().kind, runtime::IoErrorKind::NotFound);
  fs.add(Fault::fail(FaultOp::ReadLink, "short", EIO, 1));
  EXPECT_EQ(fs.read_link(dir.path() / "short").error().raw_os_error, EIO);
  // The fault was added for one call only, so the same read now reaches the real file system.
  EXPECT_EQ(fs.read_link(dir.path() / "short").value(), "t");
}

TEST(PlatformFaultInjection, FailsAndShortensChosenCalls) {
  TempDir dir;
  FaultInjectingFileSystem fs(posix_file_system());
  // A fault names the operation, a piece of the path, the error or byte limit, and optionally how
  // many times it fires. An empty piece matches every path.
  fs.add(Fault::fail(FaultOp::Open, "busy", EBUSY, 1));
  fs.add(Fault::limit(FaultOp::Write, "", 2, 1));
  // Added after the limit and without a count: the first write uses up the limit, and the writes
  // after it meet this failure until the faults are cleared.
  fs.add(Fault::fail(FaultOp::Write, "", ENOSPC));

  EXPECT_EQ(fs.open(dir.path() / "busy", OpenMode::CreateOrOpen).error().raw_os_error, EBUSY);
  auto again = fs.open(dir.path() / "busy", OpenMode::CreateOrOpen);  // fired once only
  ASSERT_TRUE(again);
  const auto data = bytes("abcdef");
  // The limit lets 2 of the 6 bytes through and reports success, as a real short write does.
  EXPECT_EQ((*again)->write_at(0, data).value(), 2u);
  EXPECT_EQ((*again)->write_at(2, data).error().kind, runtime::IoErrorKind::StorageFull);
  // One refused open, one shortened write and one failed write make three; the second open met no
  // fault.
  EXPECT_EQ(fs.fired(), 3u);
  fs.clear();
  // Only `clear` ends the uncounted write fault; after it all 6 bytes go through.
  EXPECT_EQ((*again)->write_at(2, data).value(), 6u);
}

// Returns the whole content, or an empty string if the file cannot be opened, so a missing file
// and an empty one look the same here.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PlatformFileSystem, ListingTellsAnOpenFailureFromAnEntryFailure) {
  // Both listings, the one with metadata and the one of names alone, list
  // the same names (a dangling link too) and fail alike.
  using List = IoResult<std::unique_ptr<DirectoryListing>> (FileSystem::*)(const std::filesystem::path&);
  // The pairs carry member pointers of the base class, so each call below goes through the fault
  // layer's own override.
  for (const auto& [what, list] : {std::pair<const char*, List>{"list_directory", &FileSystem::list_directory},
                                   std::pair<const char*, List>{"list_names", &FileSystem::list_names}}) {
    SCOPED_TRACE(what);
    TempDir dir;
    std::ofstream(dir.path() / "a") << "1";
    std::filesystem::create_directory(dir.path() / "d");
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "l");
    FaultInjectingFileSystem fs(posix_file_system());
    auto listing = (fs.*list)(dir.path());
    ASSERT_TRUE(listing);
    std::vector<std::string> names;
    // `next` gives a result around an optional entry. An error ends the loop at its condition, and
    // the end of the listing, a success without an entry, ends it at the break.
    while (auto entry = (*listing)->next()) {
      if (!*entry) break;
      names.push_back((*entry)->name);
    }
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "d", "l"}));
    EXPECT_EQ((fs.*list)(dir.path() / "missing").error().kind, runtime::IoErrorKind::NotFound);
    EXPECT_EQ((fs.*list)(dir.path() / "a").error().raw_os_error, ENOTDIR);

    fs.add(Fault::fail(FaultOp::List, "d", EACCES, 1));
    EXPECT_EQ((fs.*list)(dir.path() / "d").error().kind, runtime::IoErrorKind::PermissionDenied);
    fs.add(Fault::fail(FaultOp::ListEntry, "", EIO, 1));
    // This fault sits on reading entries, so opening the listing still succeeds and the error
    // comes out of the first `next`.
    auto opened = (fs.*list)(dir.path());
    ASSERT_TRUE(opened);  // opening worked: the failure is the entry's
    EXPECT_EQ((*opened)->next().error().raw_os_error, EIO);
  }
}

TEST(PlatformFileSystem, RenameWithoutReplacingKeepsTheExistingName) {
  TempDir dir;
  auto& fs = posix_file_system();
  std::ofstream(dir.path() / "from") << "new";
  std::ofstream(dir.path() / "to") << "old";
  // The last argument says whether an existing target may be replaced. With false the call fails
  // and both files keep their content.
  EXPECT_EQ(fs.rename(dir.path() / "from", dir.path() / "to", false).error().kind, runtime::IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_all(dir.path() / "to"), "old");
  EXPECT_EQ(read_all(dir.path() / "from"), "new");
  ASSERT_TRUE(fs.rename(dir.path() / "from", dir.path() / "free", false));
  EXPECT_EQ(read_all(dir.path() / "free"), "new");
  // With true the old content of "to" is gone afterwards, and the source name no longer exists.
  ASSERT_TRUE(fs.rename(dir.path() / "free", dir.path() / "to", true));
  EXPECT_EQ(read_all(dir.path() / "to"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "free"));
}

TEST(PlatformFileSystem, CreateDirectoriesMakesEveryMissingParent) {
  TempDir dir;
  FaultInjectingFileSystem fs(posix_file_system());
  ASSERT_TRUE(create_directories(fs, dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(create_directories(fs, dir.path() / "a" / "b"));  // already there
  std::ofstream(dir.path() / "file") << "x";
  // An existing entry is accepted only if it is a directory; a regular file fails both as a parent
  // and as the final folder.
  EXPECT_FALSE(create_directories(fs, dir.path() / "file" / "sub"));  // a file in the way
  EXPECT_FALSE(create_directories(fs, dir.path() / "file"));          // a file where the folder should be
  // Faults match by substring: names the temporary folder's random name cannot hold.
  fs.add(Fault::fail(FaultOp::CreateDirectory, "/full-here", ENOSPC, 1));
  auto full = create_directories(fs, dir.path() / "made" / "full-here" / "z");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, runtime::IoErrorKind::StorageFull);
  // Nothing is rolled back: "made", created before the failure, stays, while the folder that
  // failed and the one below it do not exist.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "made"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made" / "full-here"));
}

// A failure at any step of the replacement leaves the old content and no
// sibling behind; a replacement that succeeds leaves only the new content.
TEST(PlatformFileSystem, ReplaceFileIsAllOrNothing) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
  };
  // The faults are aimed at ".tmp", which the target's name does not contain, so they hit only the
  // sibling that receives the new content before the rename. The limit of 0 bytes stands for a
  // write that succeeds without progress; it must end in an error and not in an endless retry.
  const Case cases[] = {
      {"succeeds", std::nullopt},
      {"disk full while writing", Fault::fail(FaultOp::Write, ".tmp", ENOSPC)},
      {"no progress while writing", Fault::limit(FaultOp::Write, ".tmp", 0)},
      {"flush fails", Fault::fail(FaultOp::Sync, ".tmp", EIO)},
      {"rename refused", Fault::fail(FaultOp::Rename, ".tmp", EACCES)},
      {"sibling cannot be created", Fault::fail(FaultOp::Open, ".tmp", EACCES)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir.path() / "settings.json";
    std::ofstream(target) << "old";
    // Each row gets its own folder and fault layer, so neither a leftover file nor an unspent
    // fault carries over.
    FaultInjectingFileSystem fs(posix_file_system());
    if (c.fault) fs.add(*c.fault);
    const auto fresh = bytes("new content");
    auto replaced = replace_file(fs, target, fresh);
    // The call must succeed exactly when the row has no fault, and the content check below follows
    // the same switch.
    EXPECT_EQ(replaced.has_value(), !c.fault) << c.name;
    EXPECT_EQ(read_all(target), c.fault ? "old" : "new content") << c.name;
    std::vector<std::string> names;
    // Listing the folder, and not just looking at the target, is what reveals a sibling left
    // behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << c.name;
  }
}

}  // namespace
}  // namespace platform
