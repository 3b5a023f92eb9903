// Installed process control over a scripted process table.
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/process.hpp"
#include "support/world.hpp"
#include "stepwell/tests/support/installation.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace sw = stepwell::windows;
namespace proc = stepwell::windows::process;

using stepwell::testing::kDir;

// A process table; each process has an image path and behaviour switches.
struct FakeProcess {
  // The bare name the snapshot lists. It is kept apart from the image path, so a test can give a
  // process a familiar name in a foreign folder.
  std::string exe;
  std::string image;
  // The switches from here on are set by position in the Failures cases, so reordering them would
  // silently change what those cases test.
  bool alive = true;
  bool open_denied = false;
  // Termination still reports success, so only a later look at the process shows that it lives.
  bool ignores_kill = false;
  bool respawns = false;  // a new process with the next id appears when it dies
  bool image_unreadable = false;
  bool ends_when_inspected = false;  // it exits as its image is read, which then fails
};

class FakeProcesses final : public sw::ProcessApi {
 public:
  // Ordered by id: snapshots list processes in ascending order, and the last entry has the highest
  // id.
  std::map<std::uint32_t, FakeProcess> table;
  // Records each terminate call in order, including those the process ignores.
  std::vector<std::uint32_t> killed;
  // Runs on each successful open, before the caller gets the handle, and may change the table
  // entry.
  std::function<void(std::uint32_t)> after_open;  // e.g. reuse the id

  sw::Win<sw::ProcessSnapshot> snapshot() override {
    sw::ProcessSnapshot s;
    for (auto& [pid, p] : table)
      if (p.alive) s.entries.push_back({pid, p.exe});
    return s;
  }
  sw::Win<std::unique_ptr<sw::OpenedProcess>> open(std::uint32_t pid, bool) override {
    auto it = table.find(pid);
    // An unknown or ended id gives the error Windows gives for an id that names no process, which
    // differs from a denied open.
    if (it == table.end() || !it->second.alive) return sw::win_error(sw::kInvalidParameter);
    if (it->second.open_denied) return sw::win_error(sw::kAccessDenied);
    if (after_open) after_open(pid);
    return std::unique_ptr<sw::OpenedProcess>(new Opened(*this, pid));
  }

 private:
  struct Opened final : sw::OpenedProcess {
    Opened(FakeProcesses& o, std::uint32_t pid) : owner(o), pid(pid) {}
    // Looks the entry up again on each call, so a change made after opening shows through the
    // handle. The index operator would add an empty entry for a missing id, so entries must stay
    // in the table while a handle is in use.
    FakeProcess& me() { return owner.table[pid]; }
    // Answers at once and ignores the time allowed, so the case of a process that will not exit
    // costs no real waiting.
    sw::WaitResult wait(std::uint32_t, std::uint32_t&) override {
      return me().alive ? sw::WaitResult::timeout : sw::WaitResult::signaled;
    }
    sw::Win<std::string> image_path() override {
      // The process is marked dead before the read fails, so a following wait reports it as ended.
      // With image_unreadable the same error comes from a process that still lives.
      if (me().ends_when_inspected) me().alive = false;
      if (me().image_unreadable || me().ends_when_inspected) return sw::win_error(sw::kAccessDenied);
      return me().image;
    }
    sw::Win<void> terminate(std::uint32_t) override {
      owner.killed.push_back(pid);
      if (me().ignores_kill) return {};
      me().alive = false;
      if (me().respawns) {
        // The copy is taken after the death, so it must be set alive again; its respawn switch is
        // cleared so that it returns only once. It gets the highest id plus one: 20 comes back as
        // 21.
        FakeProcess again = me();
        again.respawns = false;
        again.alive = true;
        owner.table[owner.table.rbegin()->first + 1] = again;
      }
      return {};
    }
    FakeProcesses& owner;
    std::uint32_t pid;
  };
};

class StepwellProcess : public ::testing::Test {
 protected:
  StepwellProcess() : fs(sw::PosixFileSystemOptions{world.drives(), false, {}}) {
    std::filesystem::create_directories(world.host(kDir));
  }
  // Must stay declared before fs, which is built from its drives; members are initialised in
  // declaration order.
  stepwell::testing::World world;
  sw::PosixFileSystem fs;
  FakeProcesses api;
};

TEST_F(StepwellProcess, StopsLauncherFirstAndOnlyThisInstallation) {
  // Five processes differ in one respect each: 10 and 14 lie in the installation, 11 is the
  // launcher in other letter case, 12 has a known name in another folder, and 13 has an unrelated
  // name inside the installation.
  api.table[10] = {"Duskline.exe", "C:\\Games\\Launcher\\resources\\Duskline.exe"};
  api.table[11] = {"ORVALINDE LAUNCHER.EXE", "c:\\games\\launcher\\Orvalinde Launcher.exe"};
  api.table[12] = {"Duskline.exe", "C:\\Other\\Duskline.exe"};
  api.table[13] = {"notepad.exe", "C:\\Games\\Launcher\\notepad.exe"};
  api.table[14] = {"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe"};
  auto found = proc::find_installed_processes(api);
  ASSERT_TRUE(found.has_value());
  // The search goes by name alone, so 12 is counted and 13 is not. The launcher comes first
  // despite its higher id.
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0].pid, 11u);
  EXPECT_EQ((*found)[1].pid, 10u);
  ASSERT_TRUE(proc::stop_installed_processes(api, fs, kDir).has_value());
  // Stopping also compares the image path with the directory, which drops 12; the launcher goes
  // first, then the others by id.
  EXPECT_EQ(api.killed, (std::vector<std::uint32_t>{11, 10, 14}));
  EXPECT_TRUE(api.table[12].alive);
  EXPECT_TRUE(api.table[13].alive);
}

TEST_F(StepwellProcess, NothingRunning) {
  EXPECT_TRUE(proc::stop_installed_processes(api, fs, kDir).has_value());
  EXPECT_EQ(proc::stop_requires_elevation(api, fs, kDir), false);
}

TEST_F(StepwellProcess, Failures) {
  struct Case {
    FakeProcess process;
    const char* message;
  };
  // The values after the two strings fill alive, open_denied, ignores_kill and respawns in that
  // order, so the rows stand for a denied open, an ignored kill and a respawn.
  const Case cases[] = {
      {{"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe", true, true}, "Setup cannot inspect a running launcher or Duskline process. Close it or run setup as administrator before retrying."},
      {{"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe", true, false, true}, "An installed process did not exit before setup."},
      {{"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe", true, false, false, true}, "An installed process restarted while setup was preparing the update."},
  };
  for (const auto& c : cases) {
    api.table.clear();
    api.killed.clear();
    api.table[20] = c.process;
    auto r = proc::stop_installed_processes(api, fs, kDir);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // The list is cleared for each case, so this counts the last one only: 20 was ended and its
  // successor 21 was not.
  EXPECT_TRUE(api.killed.size() == 1);  // the respawned one was not chased
}

// An image that cannot be read stops the run while the process lives; one
// that went with its process is no installed process at all.
TEST_F(StepwellProcess, ImageThatCannotBeRead) {
  FakeProcess unreadable{"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe"};
  unreadable.image_unreadable = true;
  api.table[25] = unreadable;
  auto r = proc::stop_installed_processes(api, fs, kDir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Setup cannot inspect a running launcher or Duskline process. Close it or run setup as administrator before retrying.");

  FakeProcess ending{"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe"};
  ending.ends_when_inspected = true;
  api.table[25] = ending;
  EXPECT_TRUE(proc::stop_installed_processes(api, fs, kDir).has_value());
  EXPECT_TRUE(api.killed.empty());
}

TEST_F(StepwellProcess, ReusedIdIsLeftAlone) {
  api.table[30] = {"Orvalinde Launcher.exe", "C:\\Games\\Launcher\\Orvalinde Launcher.exe"};
  int opens = 0;
  api.after_open = [&](std::uint32_t pid) {
    // The second open swaps the image before the handle is returned, so the path read from that
    // handle is already the unrelated one.
    if (++opens == 2) api.table[pid].image = "C:\\Windows\\unrelated.exe";  // between listing and stop
  };
  // The table still lists the name, but the image changed: the final check
  // sees no installed process either.
  ASSERT_TRUE(proc::stop_installed_processes(api, fs, kDir).has_value());
  EXPECT_TRUE(api.killed.empty());
}

TEST_F(StepwellProcess, ElevationProbe) {
  api.table[40] = {"Duskline.exe", "C:\\Games\\Launcher\\Duskline.exe"};
  EXPECT_EQ(proc::stop_requires_elevation(api, fs, kDir), false);
  api.table[40].open_denied = true;
  // With the open denied the image path cannot be read, so the name alone is enough to ask for
  // elevation.
  EXPECT_EQ(proc::stop_requires_elevation(api, fs, kDir), true);
  // Access is restored so that the foreign image path is the only reason left for the answer.
  api.table[40].open_denied = false;
  api.table[40].image = "C:\\Elsewhere\\Duskline.exe";
  EXPECT_EQ(proc::stop_requires_elevation(api, fs, kDir), false);
}

TEST_F(StepwellProcess, LinkedImagePathIsRefused) {
  std::filesystem::create_directories(world.c() / "real");
  // The image path text lies inside the installation, and the same path is stopped in the first
  // test. Here the resources folder is a link, so the run is refused before anything is killed.
  std::filesystem::create_directory_symlink(world.c() / "real", world.host("C:\\Games\\Launcher\\resources"));
  api.table[50] = {"Duskline.exe", "C:\\Games\\Launcher\\resources\\Duskline.exe"};
  auto r = proc::stop_installed_processes(api, fs, kDir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "A junction or symbolic link cannot be modified by setup.");
  EXPECT_TRUE(api.killed.empty());
}

}  // namespace
