// The built helper in a world folder, driven through STEPWELL_COMMAND_LINE.
#include "stepwell/engine/access.hpp"
#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/text.hpp"
#include "support/world.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

// Runs the built helper as a child process and judges it by exit code, error output, files and
// registry hives. The context action must come first, because it writes the ctx.ini that later
// actions read. Transaction tests then run begin, imitate the installer's changes, and finish with
// commit or rollback, comparing snapshots of the installation. Crash tests end the helper at a
// numbered change through STEPWELL_CRASH_AT, run it again, and expect the state that an
// undisturbed run gives.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using stepwell::testing::kPlayerSid;

// The exit code stays -1 when the helper was ended by a signal instead of exiting.
struct HelperRun {
  int exit_code = -1;
  std::string err;
};

// Starts argv[0] as a path, without a search, and gives the child this process's environment
// followed by the added entries. It does not wait, so the caller has to reap the returned pid.
// Only the error output can be redirected; with err_fd negative, the child inherits everything.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> extra_env, int err_fd = -1,
            std::vector<std::string> more_env = {}) {
  extra_env.insert(extra_env.end(), more_env.begin(), more_env.end());
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not change the strings. They point into argv,
  // which outlives the call.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // All strings are stored before any pointer is taken below, because growing this vector could
  // move them and leave the pointers dangling.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  // Both arrays end with a null pointer; that is how posix_spawn finds their length.
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class StepwellEndToEnd : public ::testing::Test {
 protected:
  stepwell::testing::World world;
  const std::string bin = STEPWELL_BIN_DIR;

  // Runs the helper to its end. The world folder and the Windows command line travel in
  // environment variables, and env adds further ones such as STEPWELL_CRASH_AT.
  HelperRun helper(const std::string& command_line, std::vector<std::string> env = {}) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = spawn({bin + "/stepwell"},
                      {"STEPWELL_WORLD=" + world.root().string(), "STEPWELL_COMMAND_LINE=" + command_line,
                       "SystemDrive=C:"},
                      pipefd[1], std::move(env));
    ::close(pipefd[1]);
    // The parent's write end is already closed, since otherwise the read loop would never see the
    // end of the output. Reading comes before waitpid so that a child with much to say cannot
    // block on a full pipe.
    HelperRun r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  void regstore(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin + "/regstore"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, {});
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw wait status is zero only for a normal exit with code 0, so this also catches a
    // signal.
    ASSERT_EQ(status, 0);
  }

  // A REG_SZ value in the user hive, written in this process: the tests
  // make many such changes, and a run of regstore is costly under the
  // sanitizers. (regstore still prepares the legacy and machine keys.)
  void set_text(std::string_view key, std::string_view name, std::string_view text) {
    namespace sw = stepwell::windows;
    sw::FileRegistry registry(world.root() / "registry", false);
    auto opened = sw::registry::open_key(registry, stepwell::RegistryScope::user, kPlayerSid, key, true, true);
    ASSERT_TRUE(opened && *opened);
    // REG_SZ data carries its own terminator, two zero bytes in UTF-16.
    std::string bytes = sw::to_utf16le(*sw::utf8_to_utf16(text)) + std::string(2, '\0');
    ASSERT_EQ(registry.set_value((*opened)->get(), name, 1, std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
              sw::kSuccess);
  }

  // The four shell folders come back as the desktop, programs, local and roaming lines of
  // expected_context, and the launcher key's default value as its directory line.
  void set_up_player() {
    const std::string folders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    set_text(folders, "Local AppData", "C:\\Users\\player\\AppData\\Local");
    set_text(folders, "AppData", "C:\\Users\\player\\AppData\\Roaming");
    set_text(folders, "Desktop", "C:\\Users\\player\\Desktop");
    set_text(folders, "Programs", "C:\\Users\\player\\Start Menu\\Programs");
    set_text("Software\\Orvalinde\\Orvalinde Launcher", "", "C:\\Games\\Launcher");
    fs::create_directories(world.host("C:\\Games\\Launcher"));
  }

  // Every action names the same ctx.ini, which context writes and the others read. The extra text
  // must begin with its own space.
  std::string context_command(std::string_view action, std::string_view extra = "") {
    return "\"C:\\setup\\stepwell.exe\" -Action " + std::string(action) +
           " -Output C:\\Users\\player\\AppData\\Local\\Temp\\ctx.ini" + std::string(extra);
  }
};

std::string expected_context(std::string_view scope = "user") {
  std::string text =
      "[context]\r\nsid=S-1-5-21-1-2-3-1001\r\ntemp=C:\\Users\\player\\AppData\\Local\\Temp\r\n"
      "desktop=C:\\Users\\player\\Desktop\r\nprograms=C:\\Users\\player\\Start Menu\\Programs\r\n"
      "local=C:\\Users\\player\\AppData\\Local\r\nroaming=C:\\Users\\player\\AppData\\Roaming\r\n"
      "directory=C:\\Games\\Launcher\r\nscope=" + std::string(scope) + "\r\nlegacy=0\r\nelevate=1\r\n";
  // The file is UTF-16LE with a byte order mark. RollbackOfAMachineInstallationNeedsElevation also
  // writes this text to disk to replace the context.
  return "\xff\xfe" + stepwell::windows::to_utf16le(*stepwell::windows::utf8_to_utf16(text));
}

TEST_F(StepwellEndToEnd, ContextFromTheRegistryIsByteIdentical) {
  set_up_player();
  HelperRun r = helper(context_command("context"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stepwell::testing::read_host_file(world.host("C:\\Users\\player\\AppData\\Local\\Temp\\ctx.ini")),
            expected_context());
  // The probe left nothing behind.
  for (auto& e : fs::directory_iterator(world.host("C:\\Games\\Launcher")))
    ADD_FAILURE() << "left over: " << e.path();
}

TEST_F(StepwellEndToEnd, ArgumentAndContextFailuresExitOne) {
  // In order: no action at all, a relative output path, and an action that needs a context file
  // where none exists.
  const std::pair<std::string, std::string> cases[] = {
      {"stepwell.exe", "A supported installer action is required.\n"},
      {"stepwell.exe -Action context -Output ctx.ini", "Installer paths must be absolute.\n"},
      {"stepwell.exe -Action stop -Output C:\\nothing.ini -Directory C:\\Games\\Launcher",
       "Could not read the installer context: The system cannot find the file specified. (os error 2)\n"},
  };
  for (const auto& [line, err] : cases) {
    HelperRun r = helper(line);
    EXPECT_EQ(r.exit_code, 1) << line;
    EXPECT_EQ(r.err, err) << line;
  }
}

TEST_F(StepwellEndToEnd, VerificationAndLaunchValidation) {
  set_up_player();
  ASSERT_EQ(helper(context_command("context")).exit_code, 0);
  const std::string nonce = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  HelperRun first = helper(context_command("prepare-verification", " -Nonce " + nonce));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path made = world.host("C:\\Users\\player\\AppData\\Local\\Temp\\orvalinde-migration-" + nonce);
  ASSERT_TRUE(fs::is_directory(made));
  char sddl[512];
  // On this platform the directory's Windows security descriptor is kept as an extended attribute,
  // so it can be read back as text.
  ssize_t n = ::getxattr(made.c_str(), "user.stepwell.security", sddl, sizeof sddl);
  ASSERT_GT(n, 0);
  // In this descriptor P blocks inherited entries and OICI passes each entry on to files and
  // folders inside. Administrators (BA) and SYSTEM (SY) get full access, the player a narrower
  // mask.
  EXPECT_EQ(std::string(sddl, static_cast<std::size_t>(n)),
            "D:P(A;OICI;0x1301bf;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
  // The same identifier again must fail: a directory that already exists is not taken over.
  HelperRun second = helper(context_command("prepare-verification", " -Nonce " + nonce));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "Could not create the migration verification directory: Cannot create a file when that file already "
            "exists. (os error 183)\n");
  HelperRun braced = helper(context_command("prepare-verification", " -Nonce {" + nonce + "}"));
  EXPECT_EQ(braced.err, "Invalid migration verification identifier.\n");

  EXPECT_EQ(helper(context_command("validate-launch")).exit_code, 0);
  // Only the user changes, from the SID ending in 1001 that ctx.ini recorded to 1002; the temp
  // folder stays the same, so the mismatch must come from the SID.
  world.write_accounts(R"({"user": "S-1-5-21-1-2-3-1002", "elevated": false, "temp": "C:\\Users\\player\\AppData\\Local\\Temp"})");
  HelperRun changed = helper(context_command("validate-launch"));
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.err, "The original user no longer matches the account setup can launch.\n");
}

// The whole tree below a host folder: relative path -> bytes ("/" for a folder).
std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  // Folders are recorded too, so one left empty or missing shows up in a comparison. The map sorts
  // by path, which makes the directory's own listing order irrelevant.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : stepwell::testing::read_host_file(e.path());
  return out;
}

// Adds an old installation and the installer's changes to the end-to-end fixture. A test normally
// calls legacy_installation, then begin, then installer_changes, then commit or rollback.
class StepwellTransaction : public StepwellEndToEnd {
 protected:
  const std::string dir = "C:\\Games\\Launcher";
  std::string hku() const { return (world.root() / "registry" / "HKU.json").string(); }
  // Each file's content names the file, so a restore that mixed two up would be noticed.
  // screenshot.png stands for a file of the user's, which a commit must leave alone. The context
  // action runs last, once the registry is complete.
  void legacy_installation() {
    set_up_player();
    for (auto f : {"Orvalinde Launcher.exe", "Duskline.exe", "ffmpeg.dll", "resources\\app.asar", "locales\\en.pak",
                   "locales\\deep\\x.pak", "resources\\native\\n.node", "screenshot.png"})
      world.write_file(dir + "\\" + f, std::string("old ") + f);
    regstore({hku(), "set", std::string(kPlayerSid) + "\\Software\\3b8e27c4-90d1-5f26-a7c3-61d0e4b95a28", "InstallLocation",
              "sz", dir});
    ASSERT_EQ(helper(context_command("context")).exit_code, 0);
  }
  // Plays the installer between begin and the end of the transaction: two binaries replaced, one
  // file added and one registry value changed. A rollback therefore has to delete uninstall.exe as
  // well as restore the rest.
  void installer_changes() {
    world.write_file(dir + "\\Orvalinde Launcher.exe", "new launcher");
    world.write_file(dir + "\\Duskline.exe", "new agent");
    world.write_file(dir + "\\uninstall.exe", "new uninstaller");
    set_text("Software\\Orvalinde\\Orvalinde Launcher", "", "changed");
  }
  // The directory differs from the context's in letter case and has a trailing backslash, so every
  // action also tests that both spellings count as the same folder.
  HelperRun action(std::string_view name, std::vector<std::string> env = {}) {
    return helper(context_command(name, " -Directory c:\\games\\launcher\\"), std::move(env));
  }
};

TEST_F(StepwellTransaction, BeginThenCommitGivesTheMigratedState) {
  legacy_installation();
  ASSERT_EQ(action("begin").exit_code, 0);
  EXPECT_TRUE(fs::exists(world.host(dir + "\\.orvalinde-migration\\journal.json")));
  installer_changes();
  HelperRun r = action("commit");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This is the complete tree, so it also proves that the recovery folder is gone. The old
  // application files disappear with the whole locales folder, while resources stays as an empty
  // folder.
  const std::map<std::string, std::string> expected = {
      {"Orvalinde Launcher.exe", "new launcher"}, {"Duskline.exe", "new agent"}, {"uninstall.exe", "new uninstaller"},
      {"resources", "/"}, {"screenshot.png", "old screenshot.png"}};
  EXPECT_EQ(snapshot_tree(world.host(dir)), expected);
  EXPECT_EQ(stepwell::testing::read_host_file(hku()).find("3b8e27c4"), std::string::npos);
  EXPECT_EQ(action("commit").err, "Missing migration recovery journal.\n");
}

TEST_F(StepwellTransaction, RollbackRestoresByteForByte) {
  legacy_installation();
  // Both snapshots are taken before begin, so a recovery folder or registry change left after the
  // rollback would make them differ.
  const auto files_before = snapshot_tree(world.host(dir));
  const auto registry_before = stepwell::testing::read_host_file(hku());
  HelperRun began = action("begin");
  ASSERT_EQ(began.exit_code, 0) << began.err;
  installer_changes();
  HelperRun r = action("rollback");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(snapshot_tree(world.host(dir)), files_before);
  EXPECT_EQ(stepwell::testing::read_host_file(hku()), registry_before);
  // Unlike commit, which reports a missing journal, rollback treats having none as success.
  EXPECT_EQ(action("rollback").exit_code, 0);  // nothing left to undo
}

TEST_F(StepwellTransaction, CrashAtEveryFileChangeOfBeginThenRerun) {
  legacy_installation();
  const auto files_before = snapshot_tree(world.host(dir));
  const auto registry_before = stepwell::testing::read_host_file(hku());
  // Plain: the process ends before the Nth change; torn: the Nth write puts
  // half its bytes on disk first (a cut-short journal.new or backup).
  for (std::string mode : {"", ":torn"}) {
    for (int n = 1;; ++n) {
      HelperRun crashed = action("begin", {"STEPWELL_CRASH_AT=" + std::to_string(n) + mode});
      // Exit code 0 means that n lies beyond the last change, so this begin ran to its end. It
      // leaves a prepared migration, which the rollback after the loop undoes before the next mode
      // starts.
      if (crashed.exit_code == 0) break;  // past the last change
      ASSERT_EQ(crashed.exit_code, 99) << n << mode << crashed.err;
      // The second begin has to cope with whatever the crash left, such as an empty folder, a torn
      // journal.new or finished backups.
      HelperRun again = action("begin");
      ASSERT_EQ(again.exit_code, 0) << n << mode << again.err;
      installer_changes();
      // This rollback also restores the starting state for the next n, so each crash point is
      // tried from the same place.
      HelperRun back = action("rollback");
      ASSERT_EQ(back.exit_code, 0) << n << mode << back.err;
      EXPECT_EQ(snapshot_tree(world.host(dir)), files_before) << n << mode;
      EXPECT_EQ(stepwell::testing::read_host_file(hku()), registry_before) << n << mode;
      // Ends the test if the helper never gets past its last change; without a bound the loop
      // would not stop.
      ASSERT_LT(n, 30);
    }
    ASSERT_EQ(action("rollback").exit_code, 0);
  }
}

// What the helper can change: the installation's files and the user hive.
// Left out: an empty recovery folder (every later action takes it for no
// journal, and `begin` reuses it) and what a write-access probe cut short
// leaves behind.
struct WorldState {
  std::map<std::string, std::string> files;
  std::string hive;
  // Compares files and hive; the printer below shows only the files, so a failure in the hive
  // alone prints two equal lists.
  bool operator==(const WorldState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WorldState& s) {
  for (const auto& [path, bytes] : s.files) out << path << "=" << bytes << "; ";
  return out;
}

TEST_F(StepwellTransaction, CrashAtEveryChangeOfCommitAndRollbackThenRerun) {
  auto state = [&] {
    WorldState s{snapshot_tree(world.host(dir)), stepwell::testing::read_host_file(hku())};
    const std::string folder = ".orvalinde-migration";
    // True when nothing lies below the recovery folder. It is also true when the folder does not
    // exist, and then the erase does nothing.
    bool empty =
        std::none_of(s.files.begin(), s.files.end(), [&](const auto& e) { return e.first.starts_with(folder + "/"); });
    if (empty) s.files.erase(folder);
    std::erase_if(s.files, [](const auto& e) { return e.first.starts_with(".orvalinde-write-test-"); });
    return s;
  };
  // One prepared migration, copied aside, serves every crash point.
  const fs::path saved = world.root() / "saved";
  auto copy_state = [&](const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto part : {"c", "registry"}) {
      // The target is cleared first; otherwise files that a crashed run added would survive the
      // copy. Only these two subfolders are copied, so saved, which lies beside them in the world
      // folder, is never copied into itself.
      fs::remove_all(to / part);
      fs::copy(from / part, to / part, fs::copy_options::recursive);
    }
  };
  legacy_installation();
  // Taken before begin, this is where every rollback has to end. The commit below supplies the
  // matching end state for the commit cases.
  const WorldState original = state();
  ASSERT_EQ(action("begin").exit_code, 0);
  installer_changes();
  copy_state(world.root(), saved);
  ASSERT_EQ(action("commit").exit_code, 0);
  const WorldState migrated = state();

  struct Case {
    const char* action;
    const char* mode;
    // Refers to one of the two states above, which outlive the cases.
    const WorldState& end;
  };
  const Case cases[] = {
      {"commit", "", migrated}, {"commit", ":torn", migrated}, {"rollback", "", original}, {"rollback", ":torn", original}};
  for (const auto& c : cases) {
    // Plain crashes at every other change (the in-process loops take every
    // one; each point here costs two runs of the helper), torn ones at every write.
    const int step = std::string_view(c.mode).empty() ? 2 : 1;
    // last is the highest crash point reached, and nothing_left_at the latest one whose rerun
    // found no journal. Zero means there was none.
    int last = 0, nothing_left_at = 0;
    for (int n = 1;; n += step) {
      copy_state(saved, world.root());
      HelperRun crashed = action(c.action, {"STEPWELL_CRASH_AT=" + std::to_string(n) + c.mode});
      if (crashed.exit_code == 0) {
        // With no crash, the action must reach the same end state as the interrupted runs do after
        // their rerun.
        EXPECT_EQ(state(), c.end) << c.action << c.mode;
        break;  // past the last change
      }
      ASSERT_EQ(crashed.exit_code, 99) << c.action << c.mode << " " << n << crashed.err;
      last = n;
      // A commit is final once `committed` is on disk, and a rollback simply
      // runs again. Only a crash at the last change (the empty folder's
      // removal) leaves nothing to do, which a second commit reports.
      HelperRun again = action(c.action);
      // The rerun may fail in one way only, by finding no journal; the state compared below must
      // be right even then.
      if (again.exit_code != 0) {
        EXPECT_EQ(again.err, "Missing migration recovery journal.\n") << c.action << c.mode << " " << n;
        nothing_left_at = n;
      }
      EXPECT_EQ(state(), c.end) << c.action << c.mode << " " << n;
      ASSERT_LT(n, 60);
    }
    // Guards against a loop that tests nothing: plain mode must have crashed at 11 or later, torn
    // mode at least once.
    EXPECT_GT(last, step == 2 ? 10 : 0) << c.action << c.mode;
    // Plain mode tries odd numbers only, so it can miss the last change. With 14 changes it would
    // stop at 13 and nothing_left_at would stay 0, hence the condition.
    if (nothing_left_at != 0) EXPECT_EQ(nothing_left_at, last) << c.action << c.mode;
  }
}

TEST_F(StepwellTransaction, RollbackOfAMachineInstallationNeedsElevation) {
  legacy_installation();
  const std::string hklm = (world.root() / "registry" / "HKLM.json").string();
  regstore({hklm, "set", "Software\\Orvalinde\\Orvalinde Launcher", "", "sz", dir});
  // Replaces the context that legacy_installation wrote, changing its scope from user to machine.
  std::ofstream(world.host("C:\\Users\\player\\AppData\\Local\\Temp\\ctx.ini"), std::ios::binary)
      << expected_context("machine");
  const auto files_before = snapshot_tree(world.host(dir));
  const auto machine_before = stepwell::testing::read_host_file(hklm);
  // begin works without elevation even for a machine installation; only the rollback below asks
  // for it.
  ASSERT_EQ(action("begin").exit_code, 0);
  installer_changes();
  regstore({hklm, "set", "Software\\Orvalinde\\Orvalinde Launcher", "", "sz", "changed"});
  const auto files_changed = snapshot_tree(world.host(dir));
  const auto machine_changed = stepwell::testing::read_host_file(hklm);

  HelperRun refused = action("rollback");
  // 740 is the Windows code for elevation required. In binary its low eight bits are 228, which is
  // what the parent sees.
  EXPECT_EQ(refused.exit_code, 740 & 0xff);  // a POSIX exit status keeps the low eight bits
  EXPECT_EQ(refused.err, "Administrator permission is required to restore this installation.\n");
  // The refusal has to come before any change, so both files and machine hive still show the
  // installer's state and the journal remains for the elevated run.
  EXPECT_EQ(snapshot_tree(world.host(dir)), files_changed);
  EXPECT_EQ(stepwell::testing::read_host_file(hklm), machine_changed);

  world.write_accounts(std::string(R"({"user": ")") + kPlayerSid +
                       R"(", "elevated": true, "temp": "C:\\Users\\player\\AppData\\Local\\Temp\\"})");
  HelperRun elevated = action("rollback");
  ASSERT_EQ(elevated.exit_code, 0) << elevated.err;
  EXPECT_EQ(snapshot_tree(world.host(dir)), files_before);
  EXPECT_EQ(stepwell::testing::read_host_file(hklm), machine_before);

  // With no journal left, nothing is to be undone and elevation is not asked.
  world.write_accounts(std::string(R"({"user": ")") + kPlayerSid +
                       R"(", "elevated": false, "temp": "C:\\Users\\player\\AppData\\Local\\Temp\\"})");
  HelperRun none = action("rollback");
  EXPECT_EQ(none.exit_code, 0) << none.err;
}

TEST_F(StepwellTransaction, CleanUpThatCannotFinish) {
  legacy_installation();
  ASSERT_EQ(action("begin").exit_code, 0);
  // A folder now stands where the commit expects to delete an old file, so the clean-up cannot go
  // through.
  fs::remove(world.host(dir + "\\ffmpeg.dll"));
  fs::create_directories(world.host(dir + "\\ffmpeg.dll"));
  HelperRun r = action("commit");
  // Exit code 2 means that the migration is committed but something was left over, as opposed to 1
  // for an action that was refused.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Expected an owned regular file; existing data was retained.\n");
  // The old locale file is still there, so the commit stopped at the obstacle before deleting it.
  EXPECT_TRUE(fs::exists(world.host(dir + "\\locales\\en.pak")));
  HelperRun refused = action("rollback");
  // While the obstacle remains, rollback cannot finish the clean-up either and exits with 1.
  EXPECT_EQ(refused.exit_code, 1);
  fs::remove(world.host(dir + "\\ffmpeg.dll"));
  // Once committed, the old state cannot be brought back. With the obstacle gone, rollback
  // completes the commit's clean-up instead and says so with exit code 2.
  HelperRun finished = action("rollback");
  EXPECT_EQ(finished.exit_code, 2);
  EXPECT_EQ(finished.err, "The migration was already committed; nothing was restored.\n");
  EXPECT_FALSE(fs::exists(world.host(dir + "\\locales")));
  EXPECT_FALSE(fs::exists(world.host(dir + "\\.orvalinde-migration")));
  EXPECT_EQ(action("commit").err, "Missing migration recovery journal.\n");
}

TEST_F(StepwellTransaction, CommitRerunAfterTheCauseIsRemoved) {
  legacy_installation();
  ASSERT_EQ(action("begin").exit_code, 0);
  fs::remove(world.host(dir + "\\ffmpeg.dll"));
  fs::create_directories(world.host(dir + "\\ffmpeg.dll"));
  EXPECT_EQ(action("commit").exit_code, 2);
  fs::remove(world.host(dir + "\\ffmpeg.dll"));
  // Running commit again picks up the committed journal and finishes the clean-up, this time with
  // exit code 0.
  HelperRun r = action("commit");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(world.host(dir + "\\.orvalinde-migration")));
  // The directory given must be the one in ctx.ini; apart from letter case and a trailing
  // backslash, no difference is accepted.
  HelperRun other = helper(context_command("begin", " -Directory C:\\Games\\Other"));
  EXPECT_EQ(other.err, "The installation directory differs from setup's context.\n");
}

TEST_F(StepwellEndToEnd, StopEndsInstalledProcessesOnly) {
  set_up_player();
  ASSERT_EQ(helper(context_command("context")).exit_code, 0);
  // Copies the sleep program to the given path, so the running process has an executable with an
  // installed name and location.
  auto install = [&](std::string_view windows_path) {
    auto host = world.host(windows_path);
    fs::create_directories(host.parent_path());
    fs::copy_file("/bin/sleep", host, fs::copy_options::overwrite_existing);
    return host.string();
  };
  pid_t launcher = spawn({install("C:\\Games\\Launcher\\Orvalinde Launcher.exe"), "600"}, {});
  pid_t agent = spawn({install("C:\\Games\\Launcher\\resources\\Duskline.exe"), "600"}, {});
  // Has the same file name as the agent but lies outside the installation, so it shows that the
  // name alone is not enough to be stopped.
  pid_t outside = spawn({install("C:\\Games\\Elsewhere\\Duskline.exe"), "600"}, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them exec

  HelperRun r = helper(context_command("stop", " -Directory C:\\Games\\Launcher"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int status = 0;
  EXPECT_EQ(::waitpid(launcher, &status, 0), launcher);
  // Ended by a signal, so it was stopped and did not simply finish its 600 seconds.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFSIGNALED(status));
  // With WNOHANG, waitpid returns 0 for a child that has not ended.
  EXPECT_EQ(::waitpid(outside, &status, WNOHANG), 0);  // still running
  ::kill(outside, SIGKILL);
  ::waitpid(outside, &status, 0);
}

TEST_F(StepwellEndToEnd, RespawningProcessIsReported) {
  set_up_player();
  ASSERT_EQ(helper(context_command("context")).exit_code, 0);
  auto host = world.host("C:\\Games\\Launcher\\Duskline.exe");
  fs::copy_file("/bin/sleep", host);
  // A supervisor outside the watched names starts the agent again at once.
  pid_t supervisor = spawn({"/bin/sh", "-c", "while :; do \"$0\" 600; done", host.string()}, {});
  // Gives the shell time to start the first agent. The path after the script becomes its $0, which
  // the loop runs again each time the agent ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Whether the restart lands before the final look is up to the scheduler;
  // a few runs see it.
  std::string seen;
  for (int attempt = 0; attempt < 30 && seen.empty(); ++attempt) {
    HelperRun r = helper(context_command("stop", " -Directory C:\\Games\\Launcher"));
    // Exit code 1 is the report being waited for; an attempt that ends with 0 found no restarted
    // process in time and is repeated, up to 30 times.
    if (r.exit_code == 1) seen = r.err;
  }
  ::kill(supervisor, SIGKILL);
  int status = 0;
  ::waitpid(supervisor, &status, 0);
  // The supervisor is dead, so nothing restarts the agent any more. Its last agent may still be
  // running and is not a child of this process, so the helper is used to stop it.
  HelperRun cleanup = helper(context_command("stop", " -Directory C:\\Games\\Launcher"));
  EXPECT_EQ(cleanup.exit_code, 0) << cleanup.err;
  EXPECT_EQ(seen, "An installed process restarted while setup was preparing the update.\n");
}

}  // namespace
