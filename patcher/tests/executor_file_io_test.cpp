// ExecutorFile on real temporary files, with faults injected through the
// platform layer.

#include <fstream>

#include <gtest/gtest.h>

#include "patcher/patch/executor/pipeline/file_io.hpp"
#include "patcher/tests/executor_test_support.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using test::bytes_of;
using test::TempDir;

// Drives ExecutorFile against real files in a temporary directory and reads the result back
// through a separate stream. A fault-injecting file system sits between ExecutorFile and the POSIX
// one and shortens or fails chosen calls, which shows how short transfers, empty transfers and
// system errors reach the caller. The last test replaces the disk with a fake file that moves a
// manual clock, so the warning about a slow length change can be checked to the millisecond
// without waiting.
std::vector<std::uint8_t> contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the file if the path does not exist yet, as in the fresh temporary directories used
// here. The returned ExecutorFile takes over the opened handle.
ExecutorFile open_file(platform::FileSystem& fs, const std::filesystem::path& p) {
  return ExecutorFile(fs.open(p, platform::OpenMode::CreateOrOpen).value(), ExecutorFile::Options{});
}

TEST(ExecutorFileIo, WritesReadsAndResizesAtOffsets) {
  TempDir dir;
  const auto path = dir.path() / "target.bin";
  // Transfers of at most 3 bytes exercise the loops over short transfers.
  platform::FaultInjectingFileSystem fs(platform::posix_file_system());
  fs.add(platform::Fault::limit(platform::FaultOp::Write, "", 3));
  fs.add(platform::Fault::limit(platform::FaultOp::Read, "", 3));
  auto file = open_file(fs, path);

  ASSERT_TRUE(file.set_len(4));  // grows with zeros
  // Seven bytes at 3 per call need three writes (3, 3, 1), each at an advanced offset. The file
  // grows from 4 to 9 bytes and the zeros at offsets 0 and 1 stay.
  ASSERT_TRUE(file.write_at(2, bytes_of("abcdefg")));
  EXPECT_EQ(contents(path), (std::vector<std::uint8_t>{0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}));

  std::vector<std::uint8_t> back(5);
  // Reads offsets 3 to 7, 'b' to 'f', in two transfers of 3 and 2 bytes.
  ASSERT_TRUE(file.read_at(3, back));
  EXPECT_EQ(back, bytes_of("bcdef"));

  // Growing from 9 to 12 appends zeros; shrinking to 3 afterwards drops everything from offset 3
  // on.
  ASSERT_TRUE(file.set_len(12));
  EXPECT_EQ(contents(path).size(), 12u);
  EXPECT_EQ(contents(path).back(), 0);
  ASSERT_TRUE(file.set_len(3));
  EXPECT_EQ(contents(path), (std::vector<std::uint8_t>{0, 0, 'a'}));
}

TEST(ExecutorFileIo, ZeroByteTransfersAndErrors) {
  TempDir dir;
  const auto path = dir.path() / "target.bin";
  platform::FaultInjectingFileSystem fs(platform::posix_file_system());
  auto file = open_file(fs, path);
  ASSERT_TRUE(file.write_at(0, bytes_of("abcd")));

  // Empty transfers succeed without a system call.
  fs.add(platform::Fault::fail(platform::FaultOp::Read, "", EIO));
  fs.add(platform::Fault::fail(platform::FaultOp::Write, "", EIO));
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(file.read_at(0, none));
  EXPECT_TRUE(file.write_at(0, none));
  // No hit on the armed faults shows that neither call got as far as the file system.
  EXPECT_EQ(fs.fired(), 0u);
  // Still armed, the read fault would fail the next read with EIO before it could reach the end of
  // the file.
  fs.clear();

  // Past the end: the bytes before it are kept, then UnexpectedEof.
  std::vector<std::uint8_t> dest(6, 0xEE);
  // The file holds 4 bytes, so reading 6 from offset 1 yields three bytes and then a transfer of
  // 0, which ends the loop with an error. The rest of dest keeps its 0xEE fill.
  auto eof = file.read_at(1, dest);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, runtime::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.error().to_string(), "read_at returned 0 bytes");
  EXPECT_EQ(dest, (std::vector<std::uint8_t>{'b', 'c', 'd', 0xEE, 0xEE, 0xEE}));

  // The write reports success with 0 bytes moved. Retrying on that could loop forever, so it has
  // to become a WriteZero error.
  fs.add(platform::Fault::limit(platform::FaultOp::Write, "", 0, 1));
  auto zero = file.write_at(0, bytes_of("x"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, runtime::IoErrorKind::WriteZero);
  EXPECT_EQ(zero.error().to_string(), "write_at returned 0 bytes");

  // Operating-system errors come back unchanged.
  fs.add(platform::Fault::fail(platform::FaultOp::Write, "", ENOSPC, 1));
  EXPECT_EQ(file.write_at(0, bytes_of("x")).error().raw_os_error, ENOSPC);
  fs.add(platform::Fault::fail(platform::FaultOp::SetLen, "", EFBIG, 1));
  EXPECT_EQ(file.set_len(1).error().raw_os_error, EFBIG);
}

// A file whose length change takes as long as the test says.
class SlowSetLen final : public platform::File {
 public:
  SlowSetLen(runtime::ManualClock& clock, std::chrono::milliseconds takes) : clock_(clock), takes_(takes) {}
  platform::IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) override { return 0; }
  platform::IoResult<std::size_t> write_at(std::uint64_t, std::span<const std::uint8_t> s) override { return s.size(); }
  // The clock moves during the call, so the time ExecutorFile measures around it is exactly
  // takes_.
  platform::IoResult<void> set_len(std::uint64_t) override {
    clock_.advance(takes_);
    return {};
  }
  platform::IoResult<std::uint64_t> len() override { return 0; }
  platform::IoResult<void> sync() override { return {}; }

 private:
  // Held by reference: the clock has to outlive the file, which is why the test declares it before
  // the ExecutorFile.
  runtime::ManualClock& clock_;
  std::chrono::milliseconds takes_;
};

TEST(ExecutorFileIo, SlowSetLenWarnsFromTheThreshold) {
  struct Case { std::optional<std::uint64_t> warn_ms; int takes_ms; bool warns; };
  // The threshold is inclusive: at 100 ms, a change taking 99 ms stays silent and one taking 100
  // ms warns. Without a threshold even 5000 ms logs nothing.
  const Case cases[] = {{100, 99, false}, {100, 100, true}, {std::nullopt, 5000, false}};
  for (const auto& c : cases) {
    // A new capture per case keeps the events of one case out of the count of the next.
    runtime::log::CaptureScope capture;
    runtime::ManualClock clock;
    ExecutorFile file(std::make_unique<SlowSetLen>(clock, std::chrono::milliseconds(c.takes_ms)),
                      ExecutorFile::Options{c.warn_ms, &clock});
    ASSERT_TRUE(file.set_len(4096));
    auto events = capture.sink().find("ExecutorFile::set_len slow");
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u) << c.takes_ms;
    if (c.warns) {
      EXPECT_EQ(events[0].level, runtime::log::Level::Warn);
      EXPECT_EQ(events[0].target, kFileIoTarget);
      EXPECT_EQ(events[0].field_value("len"), "4096");
      EXPECT_EQ(events[0].field_value("elapsed_ms"), std::to_string(c.takes_ms));
    }
  }
}

}  // namespace
}  // namespace patcher::patch::executor
