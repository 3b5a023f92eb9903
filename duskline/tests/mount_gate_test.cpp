// The mount gate over files in a temporary install root: which containers
// count as complete, which recorded or listed paks are candidates, what a
// base module protects, which spelling wins, and what an undeletable pak
// leaves behind.

#include "duskline/game_launcher/mount_gate.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/log.hpp"
#include "testing/support/temp_dir.hpp"

namespace mount_gate_test {

namespace fs = std::filesystem;
namespace gl = duskline::game_launcher;
using gl::CachedModuleManifest;
using gl::GateManifest;

constexpr std::uint64_t kTime = 1'700'000'000'123'456'700;  // a whole 100-ns tick

struct Root {
  testing_support::TempDir dir{"mount-gate"};
  // A file of `size` bytes with the modification time `ns`.
  void put(const std::string& path, std::size_t size, std::uint64_t ns = kTime) {
    testing_support::write_file(dir / path, std::string(size, 'x'));
    ASSERT_TRUE(platform::posix_file_system().set_modified_time(dir / path, static_cast<std::int64_t>(ns)));
  }
  bool has(const std::string& path) const { return fs::exists(dir / path); }
  gl::MountGateOutcome gate(const std::vector<GateManifest>& manifests, const std::set<std::string>& known = {},
                            const gl::ProtectedPaths& protect = {}, platform::FileSystem* files = nullptr) {
    return gl::gate_incomplete_containers(files ? *files : platform::posix_file_system(), dir.path(), manifests, known, protect);
  }
};

CachedModuleManifest chunk(std::uint64_t pak_time = kTime, std::uint64_t ucas_size = 3) {
  return {{{"Paks/Chunk1.pak", 2, pak_time}, {"Paks/Chunk1.ucas", ucas_size, kTime}, {"Paks/chunk1.utoc", 1, kTime}}, 7, true};
}

// A pinned container whose members all match keeps its pak; any one member
// off (short, missing, a tick apart, no time, a link) or a manifest that is
// not the pinned one deletes it.
TEST(MountGate, CompletenessDecidesWhetherThePakStays) {
  struct Case {
    const char* name;
    CachedModuleManifest manifest;
    bool allowed;
    bool drop_ucas;
    bool link_utoc;
    bool kept;
  };
  const Case cases[] = {
      {"complete", chunk(), true, false, false, true},
      {"one byte short", chunk(kTime, 4), true, false, false, false},
      {"member missing", chunk(), true, true, false, false},
      {"one tick apart", chunk(kTime + 100), true, false, false, false},
      {"same tick, other nanoseconds", chunk(kTime + 99), true, false, false, true},
      {"no time recorded", chunk(0), true, false, false, false},
      {"member is a link", chunk(), true, false, true, false},
      {"not the pinned manifest", chunk(), false, false, false, false},
  };
  for (const auto& c : cases) {
    Root root;
    root.put("Paks/Chunk1.pak", 2);
    if (!c.drop_ucas) root.put("Paks/Chunk1.ucas", 3);
    if (c.link_utoc) {
      root.put("elsewhere", 1);
      fs::create_symlink(root.dir / "elsewhere", root.dir / "Paks/chunk1.utoc");
    } else {
      root.put("Paks/chunk1.utoc", 1);
    }
    const auto outcome = root.gate({{&c.manifest, c.allowed}});
    EXPECT_EQ(root.has("Paks/Chunk1.pak"), c.kept) << c.name;
    EXPECT_EQ(outcome.removed, c.kept ? std::vector<std::string>{} : std::vector<std::string>{"Paks/Chunk1.pak"}) << c.name;
    EXPECT_EQ(outcome.retained, c.kept ? std::set<std::string>{"Paks/Chunk1.pak"} : std::set<std::string>{}) << c.name;
    EXPECT_TRUE(root.has("Paks/Chunk1.ucas") != c.drop_ucas) << c.name << ": only paks are removed";
  }
}

TEST(MountGate, UnsafeRecordedPathsAreLoggedAndNeverTouched) {
  Root root;
  root.put("x.pak", 1);
  root.put("notes.txt", 1);
  const std::set<std::string> known = {"../x.pak", "C:x.pak", "/x.pak", "./x.pak", "\\\\?\\C:\\x.pak", "notes.txt", ".pak"};
  runtime::log::CaptureScope capture;
  const auto outcome = root.gate({}, known);
  EXPECT_TRUE(outcome.removed.empty());
  EXPECT_TRUE(outcome.retained.empty());
  EXPECT_TRUE(root.has("x.pak") && root.has("notes.txt"));
  std::set<std::string> warned;
  for (const auto& e : capture.sink().events())
    if (e.message == "ignoring a background pak path outside the install root") warned.insert(e.field_value("path").value_or(""));
  EXPECT_EQ(warned, known);
}

// Recorded paks no manifest lists are gated; one already gone is not
// reported; a protected one is never touched nor kept; the recorded
// spelling wins over a manifest's; removal goes in lower-cased order.
TEST(MountGate, CandidatesProtectionSpellingAndOrder) {
  Root root;
  for (auto* p : {"Paks/A.PAK", "Paks/b.pak", "Paks/Base.pak", "Paks/C.pak"}) root.put(p, 1);
  const CachedModuleManifest listed{{{"paks/a.pak", 1, kTime}, {"Paks/C.pak", 9, kTime}, {"Paks/Base.pak", 1, kTime}}, 1, true};
  gl::ProtectedPaths protect;
  gl::extend_protected_paths(protect, {{"Paks/BASE.pak", 1, 0}, {"Config/x.ini", 1, 0}});
  EXPECT_EQ(protect, (gl::ProtectedPaths{"paks/base.pak", "config/x.ini"}));
  const auto outcome = root.gate({{&listed, false}}, {"Paks/b.pak", "Paks/A.PAK", "Paks/gone.pak"}, protect);
  EXPECT_EQ(outcome.removed, (std::vector<std::string>{"Paks/A.PAK", "Paks/b.pak", "Paks/C.pak"}));
  EXPECT_TRUE(outcome.retained.empty());
  EXPECT_TRUE(root.has("Paks/Base.pak"));
}

// A pak that cannot be deleted is warned about and stays recorded; a
// read-only one is deleted.
TEST(MountGate, UndeletableStaysRecordedReadOnlyGoes) {
  Root root;
  root.put("Paks/held.pak", 1);
  root.put("Paks/ro.pak", 1);
  fs::permissions(root.dir / "Paks/ro.pak", fs::perms::owner_read);
  platform::FaultInjectingFileSystem faults(platform::posix_file_system());
  faults.add(platform::Fault::fail(platform::FaultOp::RemoveFile, "held", EBUSY));
  runtime::log::CaptureScope capture;
  const auto outcome = root.gate({}, {"Paks/held.pak", "Paks/ro.pak"}, {}, &faults);
  EXPECT_EQ(outcome.removed, std::vector<std::string>{"Paks/ro.pak"});
  EXPECT_EQ(outcome.retained, std::set<std::string>{"Paks/held.pak"});
  EXPECT_FALSE(root.has("Paks/ro.pak"));
  std::size_t warned = 0;
  for (const auto& e : capture.sink().events())
    if (e.message == "failed removing an incomplete background container's pak") {
      ++warned;
      EXPECT_EQ(e.field_value("path"), (root.dir / "Paks/held.pak").string());
    }
  EXPECT_EQ(warned, 1u);
}

TEST(MountGate, NothingToGateDoesNothing) {
  Root root;
  const auto outcome = root.gate({});
  EXPECT_TRUE(outcome.removed.empty() && outcome.retained.empty());
}

}  // namespace mount_gate_test
