// Access-denied diagnostics with fake probes, and with one real EACCES.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "patcher/patch/executor/access_denied/access_denied_diagnostics.hpp"
#include "patcher/tests/executor_test_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using Op = WindowsFileAccessOperation;
// Tests find the diagnostics event in the captured log by this text. Its absence shows that no
// diagnostics were collected for an error.
constexpr std::string_view kMessage = "Windows file access diagnostics";

// Replaces the operating system's answers with fixed ones and notes each question with its path. A
// test changes state or holders before the call and reads asked after it.
class FakeProbes final : public AccessProbes {
 public:
  // One answer serves the path and its parent alike, so unless a test replaces it both are
  // reported as "file" with attributes 0x00000020, even where the parent would be a directory.
  PathStateProbe state{"file", false, 0x20, {}};
  LockerProbe holders{"ok", 0, {}};
  std::vector<std::string> asked;

  PathStateProbe path_state(const std::filesystem::path& p) override {
    asked.push_back("state:" + p.string());
    return state;
  }
  DeleteAccessProbe delete_access(const std::filesystem::path& p, bool child) override {
    // The child flag changes only the recorded prefix; both kinds of question get the same granted
    // answer.
    asked.push_back((child ? "child:" : "delete:") + p.string());
    return {"ok", true, 0x10000};
  }
  LockerProbe lockers(const std::filesystem::path& p) override {
    asked.push_back("lockers:" + p.string());
    return holders;
  }
};

runtime::IoError os(int err) { return runtime::IoError::from_errno(err); }

TEST(ExecutorAccessDenied, OtherErrorsPassThroughWithoutDiagnostics) {
  runtime::log::CaptureScope capture;
  FakeProbes probes;
  // ENOENT does not count as an access refusal, so it comes back as a plain Io error with its
  // errno unchanged.
  auto e = collect_access_denied_diagnostics(Op::DeleteFile, "a/b", os(ENOENT), probes);
  ASSERT_TRUE(e.is<PatcherError::Io>());
  EXPECT_EQ(e.get_if<PatcherError::Io>()->error.raw_os_error, ENOENT);
  // An empty list proves that the errno is judged before any probe runs, so ordinary errors cost
  // no extra file system queries.
  EXPECT_TRUE(probes.asked.empty());
  EXPECT_FALSE(capture.sink().contains(kMessage));
}

TEST(ExecutorAccessDenied, BusyFileNamesItsHolders) {
  runtime::log::CaptureScope capture;
  FakeProbes probes;
  // Ten holders, pids 100 to 109, are more than the log text prints. That makes the two limits
  // visible: the returned error keeps all ten, the text stops at eight.
  for (std::uint32_t pid = 100; pid < 110; ++pid) probes.holders.lockers.push_back({"tool", "", pid, 1, 2, false});
  // A blank name is treated differently in the two outputs: the returned error turns it into no
  // name, while the log text prints the three spaces as they are.
  probes.holders.lockers[0].app_name = "   ";
  auto e = collect_access_denied_diagnostics(Op::OpenTargetFile, "game/data.pak", os(EBUSY), probes);
  auto* access = e.get_if<PatcherError::WindowsFileAccess>();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->info.operation, Op::OpenTargetFile);
  EXPECT_EQ(access->info.path, "game/data.pak");
  EXPECT_EQ(access->info.directory, "game");
  EXPECT_EQ(access->info.raw_os_error, EBUSY);
  // This has to be an ASSERT, because the next lines index into the list.
  ASSERT_EQ(access->info.locking_processes.size(), 10u);
  EXPECT_EQ(access->info.locking_processes[0].app_name, std::nullopt);  // only spaces
  EXPECT_EQ(access->info.locking_processes[1].app_name, "tool");
  EXPECT_EQ(access->source.raw_os_error, EBUSY);

  auto events = capture.sink().find(kMessage);
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(ev.level, runtime::log::Level::Warn);
  EXPECT_EQ(ev.target, kAccessDeniedTarget);
  EXPECT_EQ(ev.field_value("operation"), "open_target_file");
  EXPECT_EQ(ev.field_value("restart_manager_status"), "ok");
  EXPECT_EQ(ev.field_value("locker_count"), "10");
  const auto text = *ev.field_value("lockers");
  // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
  // order of the record's parts and the "; " between records.
  EXPECT_EQ(text.rfind("pid=100,app=   ,type=1,status=2,restartable=false; pid=101,app=tool,", 0), 0u) << text;
  // Seven separators mean eight records, although locker_count above still gives the full ten.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 7);  // 8 records
  EXPECT_EQ(ev.field_value("path_delete_access_mask"), "0x00010000");
  EXPECT_EQ(ev.field_value("path_attributes"), "0x00000020");
  std::vector<std::string> names;
  for (const auto& f : ev.fields) names.push_back(f.name);
  // The names are compared as an ordered list, so adding, dropping or moving a field fails here.
  // path_metadata_error is not among them because the fake reports no such error, and a field
  // without a value is left out.
  const std::vector<std::string> expected = {
      "operation", "path", "raw_os_error", "error_kind", "path_state", "path_readonly", "path_attributes",
      "parent_state", "parent_readonly", "parent_attributes", "path_delete_access_status",
      "path_delete_access_granted", "path_delete_access_mask", "parent_delete_child_access_status",
      "parent_delete_child_access_granted", "parent_delete_child_access_mask", "restart_manager_status",
      "restart_manager_reboot_reasons", "locker_count", "lockers"};
  EXPECT_EQ(names, expected);
}

TEST(ExecutorAccessDenied, ParentsOfRootsAndSingleComponents) {
  struct Case { std::string path; std::string parent_state; std::string parent_attributes; std::string child_status; std::string directory; };
  // The fake always answers "ok", so "no_parent" and "encode_failed" must come from the collecting
  // code itself. For "/" the standard library returns "/" as its own parent, yet the expected
  // result is no parent and an empty directory.
  const Case cases[] = {
      {"/", "none", "n/a", "no_parent", ""},
      {"file.txt", "file", "0x00000020", "encode_failed", ""},  // the empty parent is probed
      {"/srv/game", "file", "0x00000020", "ok", "/srv"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the event at index 0 the one that belongs to this path.
    runtime::log::CaptureScope capture;
    FakeProbes probes;
    auto e = collect_access_denied_diagnostics(Op::DeleteDirectory, c.path, os(EACCES), probes);
    ASSERT_TRUE(e.is<PatcherError::WindowsFileAccess>()) << c.path;
    EXPECT_EQ(e.get_if<PatcherError::WindowsFileAccess>()->info.directory, c.directory);
    auto ev = capture.sink().find(kMessage).at(0);
    EXPECT_EQ(ev.field_value("parent_state"), c.parent_state) << c.path;
    EXPECT_EQ(ev.field_value("parent_attributes"), c.parent_attributes) << c.path;
    EXPECT_EQ(ev.field_value("parent_delete_child_access_status"), c.child_status) << c.path;
  }
}

TEST(ExecutorAccessDenied, AttributeAndMissingPathTexts) {
  // 0x21 is 0x20 plus 0x01. Only the readonly bit gets a name; 0x20 shows in the number alone.
  EXPECT_EQ(attribute_text(0x21), "0x00000021 (readonly)");
  EXPECT_EQ(attribute_text(0x10), "0x00000010 (directory)");
  // 0x417 is 0x400 + 0x10 + 0x04 + 0x02 + 0x01. The names follow a fixed order with directory
  // first, not the order of the bits.
  EXPECT_EQ(attribute_text(0x417), "0x00000417 (directory,readonly,hidden,system,reparse)");
  EXPECT_EQ(attribute_text(std::nullopt), "n/a");

  runtime::log::CaptureScope capture;
  FakeProbes probes;
  // With everything but the state text empty, attributes still appear as "n/a", whereas the
  // readonly and metadata error fields vanish from the event.
  probes.state = {"missing", {}, {}, {}};
  collect_access_denied_diagnostics(Op::RepairDeletePath, "gone/x", os(EPERM), probes);
  auto ev = capture.sink().find(kMessage).at(0);
  EXPECT_EQ(ev.field_value("path_state"), "missing");
  EXPECT_EQ(ev.field_value("path_attributes"), "n/a");
  EXPECT_EQ(ev.field_value("path_metadata_error"), std::nullopt);
  EXPECT_EQ(ev.field_value("path_readonly"), std::nullopt);
  EXPECT_EQ(ev.field_value("path_delete_access_status"), "ok");  // still checked
}

TEST(ExecutorAccessDeniedDeathTest, RealPermissionDenied) {
  // In a child process: as root it first gives up its rights, so that the
  // refusal is the operating system's own.
  test::TempDir dir;
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child process starts.
  std::ofstream(locked / "target.bin") << "x";
  ::chmod(locked.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  // Each exit code names the step that failed: 2 giving up root, 3 the open not being refused with
  // EACCES, 4 the returned error, 5 the number of events, 6 the fields. The group is changed
  // before the user, since a process that is no longer root may not change its group. No probes
  // are passed, so the real ones run: the child can examine "locked" itself but nothing inside it,
  // hence "directory" for the parent and a metadata error for the file.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const auto target = locked / "target.bin";
        const int fd = ::open(target.c_str(), O_RDWR);
        if (fd >= 0 || errno != EACCES) std::_Exit(3);
        runtime::log::CaptureScope capture;
        auto e = collect_access_denied_diagnostics(Op::OpenTargetFile, target, runtime::IoError::last_os_error());
        auto* access = e.get_if<PatcherError::WindowsFileAccess>();
        if (access == nullptr || access->info.raw_os_error != EACCES || access->info.directory != locked) std::_Exit(4);
        auto events = capture.sink().find(kMessage);
        if (events.size() != 1) std::_Exit(5);
        const auto& ev = events[0];
        const bool fields_ok = ev.field_value("error_kind") == "PermissionDenied" &&
                               ev.field_value("path_state") == "metadata_error" &&
                               ev.field_value("path_metadata_error") == std::to_string(EACCES) &&
                               ev.field_value("parent_state") == "directory" &&
                               ev.field_value("parent_delete_child_access_granted") == "no";
        std::_Exit(fields_ok ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace patcher::patch::executor
