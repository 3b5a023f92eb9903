// patcher_tool check/patch/verify/repair as a user runs them, against two
// releases served by nginx, and patch runs killed at seeded points (by the
// count of JSON events they printed) that a later patch always completes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <functional>
#include <random>
#include <sstream>

#include "patcher/tests/support/updater_fixture.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

// Runs the built patcher_tool as a separate process and judges it by its exit code, its output and
// the files it leaves in the install folder. The fixture's args() builds a command line and tool()
// runs it to the end and parses its JSON lines into a Run, which the tests query by event name.
// Install and database carry over from one command to the next within a test, so the order of
// commands matters. run_and_kill() reads the pipe itself, because it has to act while the tool is
// still running; an ordinary patch and verify then judge what the killed run left.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::built_program;
using testing_support::run_command;
using updater_fixture::tree;

// GoogleTest builds a new fixture object for each test, so no test sees another's install or
// database.
class UpdaterCliTest : public ::testing::Test {
 protected:
  // The positions matter: a test overwrites element 4 (the manifest URL) and element 6 (the key
  // path) by index, so new options belong at the end.
  std::vector<std::string> args(const std::string& command, int version, bool json = true) const {
    std::vector<std::string> a = {built_program("patcher_tool"), command,        install.string(),
                                  "--manifest",                  releases.manifest_url(version),
                                  "--public-key",                releases.public_key().string(),
                                  "--database",                  database.string()};
    if (json) a.push_back("--json");
    return a;
  }

  // The JSON lines of a run, and the last one of each event name.
  struct Run {
    testing_support::CommandResult result;
    std::vector<nlohmann::json> lines;
    // Searches from the end, so the final state wins when an event was printed several times.
    // Without a match the result is a JSON null, which callers can test with is_null(). Every line
    // needs an "event" key, since operator[] on a const json does not insert a missing one.
    nlohmann::json last(const std::string& event) const {
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if ((*it)["event"] == event) return *it;
      }
      return nullptr;
    }
    int bundle_requests() const {
      int n = 0;
      for (const auto& l : lines) {
        // "url" is read only after the event name matched, as other events need not have one.
        if (l["event"] == "request_started" && l["url"].get<std::string>().find("/bundles/") != std::string::npos) ++n;
      }
      return n;
    }
  };
  // Works only with JSON output, which args() asks for by default; any other text on standard
  // output fails the test.
  Run tool(const std::string& command, int version) const {
    Run r{run_command(args(command, version)), {}};
    std::istringstream in(r.result.out);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a malformed line comes back as a discarded value. It is
      // reported with its text and skipped, and the remaining lines are still parsed.
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) r.lines.push_back(std::move(j));
    }
    return r;
  }

  // Declared first because the releases and both paths are built from it; members are destroyed in
  // reverse, so the directory outlives the releases that use it.
  testing_support::TempDir dir{"orv-updater-cli"};
  // File times finer than the database records them, as written on most disks.
  updater_fixture::TwoReleases releases{dir.path(), 123'456'789};
  fs::path install = dir / "install";
  fs::path database = dir / "state" / "patch.db";
};

TEST_F(UpdaterCliTest, InstallUpdateUpToDateAndRestoreAsAUserDoes) {
  fs::create_directories(database.parent_path());
  auto checked = tool("check", 1);
  ASSERT_EQ(checked.result.exit_code, 0) << checked.result.err;
  auto check = checked.last("check");
  ASSERT_FALSE(check.is_null()) << checked.result.out;
  EXPECT_EQ(check["status"], "update_needed");
  EXPECT_GT(check["download_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(check["download_chunks"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(tree(install).empty()) << "check wrote into the install";
  EXPECT_FALSE(fs::exists(database)) << "check created the database";

  auto first = tool("patch", 1);
  ASSERT_EQ(first.result.exit_code, 0) << first.result.err;
  EXPECT_EQ(tree(install), tree(releases.source(1)));
  EXPECT_EQ(tool("verify", 1).result.exit_code, 0);
  // The same install must fail against the other release, which shows that verify compares with
  // the manifest it was given.
  EXPECT_NE(tool("verify", 2).result.exit_code, 0);

  auto to_two = tool("check", 2);
  ASSERT_EQ(to_two.result.exit_code, 0);
  // Taken before the patch: once the update is installed, a check no longer has this download to
  // plan.
  const auto planned = to_two.last("check")["download_bytes"].get<std::uint64_t>();
  auto second = tool("patch", 2);
  ASSERT_EQ(second.result.exit_code, 0) << second.result.err;
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  EXPECT_EQ(second.last("done")["status"], "updated");
  // The update fetched the changed chunks (plus the gaps a range may span).
  const auto fetched = second.last("done")["bundle_bytes"].get<std::uint64_t>();
  EXPECT_GE(fetched, planned);
  // The allowance is a quarter of the plan plus 4096 bytes, the constant leaving room when the
  // plan is small. A plan of 100000 bytes must fetch at least 100000 and fewer than 129096.
  EXPECT_LT(fetched, planned + planned / 4 + 4096);

  auto again = tool("patch", 2);
  ASSERT_EQ(again.result.exit_code, 0) << again.result.err;
  EXPECT_EQ(again.last("done")["status"], "up_to_date");
  EXPECT_EQ(again.bundle_requests(), 0);
  EXPECT_EQ(tool("check", 2).last("check")["status"], "up_to_date");

  // One file missing and one with wrong content, so the patch to the same release has to restore
  // both kinds of damage.
  fs::remove(install / "Game/Maps/moved.bin");
  testing_support::write_file(install / "new.bin", "damaged");
  auto verify = tool("verify", 2);
  EXPECT_NE(verify.result.exit_code, 0);
  EXPECT_EQ(verify.last("verify")["status"], "repair_needed");
  auto patched = tool("patch", 2);
  ASSERT_EQ(patched.result.exit_code, 0) << patched.result.err;
  EXPECT_EQ(tree(install), tree(releases.source(2)));

  fs::remove(install / "Game/readme.txt");
  auto repaired = tool("repair", 2);
  ASSERT_EQ(repaired.result.exit_code, 0) << repaired.result.err;
  EXPECT_EQ(tree(install), tree(releases.source(2)));
  EXPECT_EQ(tool("verify", 2).result.exit_code, 0);
}

TEST_F(UpdaterCliTest, CorrectPathCaseRenamesAMiscasedFileInsteadOfDownloadingIt) {
  fs::create_directories(database.parent_path());
  ASSERT_EQ(tool("patch", 1).result.exit_code, 0);
  fs::rename(install / "Game/readme.txt", install / "Game/README.txt");
  auto a = args("patch", 1);
  a.push_back("--correct-path-case");
  // The run keeps --json, so a bundle download would show up as a request URL in the raw output
  // searched below.
  const auto r = run_command(a);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree(install), tree(releases.source(1)));
  EXPECT_EQ(r.out.find("/bundles/"), std::string::npos) << "a renamed file was downloaded";
}

TEST_F(UpdaterCliTest, FailuresExitNonZeroWithTheErrorChain) {
  auto a = args("patch", 1, false);
  // Element 6 is the value of --public-key.
  a[6] = (dir / "missing.der").string();
  auto no_key = run_command(a);
  EXPECT_NE(no_key.exit_code, 0);
  EXPECT_NE(no_key.err.find("Error reading the manifest public key"), std::string::npos) << no_key.err;

  a = args("patch", 1, false);
  // Element 4 is the value of --manifest.
  a[4] = releases.nginx->http_url("/manifests/00000000000000AB.manifest");
  auto missing = run_command(a);
  EXPECT_NE(missing.exit_code, 0);
  std::istringstream lines(missing.err);
  std::string outermost;
  std::getline(lines, outermost);
  EXPECT_EQ(outermost, "Error loading release manifest") << missing.err;
  // More than one newline means at least one cause is printed below the outermost error.
  EXPECT_GT(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << "only one layer of the chain";
}

// A run stopped while it removes a file leaves the file's directory behind,
// with or without the file's row; the next patch removes the directory.
TEST_F(UpdaterCliTest, DirectoryOfAFileRemovedByAStoppedRunIsRemovedByTheNextPatch) {
  for (const bool row_removed : {false, true}) {
    SCOPED_TRACE(row_removed ? "file and row removed" : "file removed, row kept");
    // The second round starts from release 1, where the first one ended, so this patch puts
    // moved.bin back under Game/Maps together with its row.
    ASSERT_EQ(tool("patch", 2).result.exit_code, 0);
    fs::remove(install / "Game/Maps/moved.bin");
    if (row_removed) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "DELETE FROM files WHERE path = 'Game/Maps/moved.bin'", nullptr, nullptr, nullptr),
                SQLITE_OK);
      // A DELETE that matches nothing also returns SQLITE_OK; the change count proves the row was
      // there.
      EXPECT_EQ(sqlite3_changes(db), 1);
      // Closed before the tool opens the same database from its own process.
      sqlite3_close(db);
    }
    auto patched = tool("patch", 1);
    ASSERT_EQ(patched.result.exit_code, 0) << patched.result.err;
    EXPECT_EQ(tree(install), tree(releases.source(1)));
    EXPECT_FALSE(fs::exists(install / "Game/Maps"));
    auto verified = tool("verify", 1);
    EXPECT_EQ(verified.result.exit_code, 0) << verified.result.out << verified.result.err;
  }
}

// Starts patcher_tool with its standard output on a pipe; kills it with
// SIGKILL once it printed `kill_after` lines (if it gets that far).
int run_and_kill(const std::vector<std::string>& argv, int kill_after) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // If the child kept a read end of its own pipe, it would not notice the parent closing its end,
  // and could block on a full pipe.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> cargv;
  for (const auto& s : argv) cargv.push_back(const_cast<char*>(s.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return -1;
  }
  int lines = 0;
  char buf[4096];
  while (lines < kill_after) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero is the end of the output. It can arrive only because the parent closed its own copy of
    // the write end above.
    if (n <= 0) break;
    // One read may bring several lines, so the count can overshoot: with kill_after 5, reads of 3
    // and then 4 lines stop the loop at 7. The kill point is therefore a lower bound on the lines
    // printed.
    lines += static_cast<int>(std::count(buf, buf + n, '\n'));
  }
  // The child has not been waited for yet, so its pid cannot have been reused, even if it has
  // already exited.
  if (lines >= kill_after) ::kill(pid, SIGKILL);
  ::close(out[0]);
  // Waiting makes sure the process is gone before the caller starts another patch on the same
  // install and database.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return lines >= kill_after ? 1 : 0;
}

TEST_F(UpdaterCliTest, KilledAtSeededPointsThenPatchedAgainAlwaysEndsVerified) {
  ASSERT_EQ(tool("patch", 1).result.exit_code, 0);
  // A fixed seed and the plain generator output give the same kill points on every run.
  std::mt19937 gen(20261215);
  int killed = 0;
  for (int trial = 0; trial < 20; ++trial) {
    // Even trials go to release 2 and odd ones back to 1. As release 1 is installed first and each
    // trial ends at its target, every killed run has a real update to do.
    const int target = trial % 2 == 0 ? 2 : 1;
    const int kill_after = 1 + static_cast<int>(gen() % 24);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ": killed after line " << kill_after);
    killed += run_and_kill(args("patch", target), kill_after);
    auto finished = tool("patch", target);
    ASSERT_EQ(finished.result.exit_code, 0) << finished.result.err;
    ASSERT_EQ(tree(install), tree(releases.source(target)));
    auto verified = tool("verify", target);
    ASSERT_EQ(verified.result.exit_code, 0) << verified.result.out << verified.result.err;
  }
  // How many runs get that far depends on the machine; some always do.
  EXPECT_GE(killed, 1);
}

// verify counts files, each once, and names them (a damaged file fails
// both the size and the time check, yet is one inconsistent file); a patch
// that only removes extra entries says what it removed.
TEST_F(UpdaterCliTest, VerifyNamesTheFilesItCountsAndAPatchSaysWhatItRemoved) {
  // `counter` and `list` are keys of the verify event: the number of files and their paths.
  // `paths` is compared as a whole vector, so it must stand in the order the tool reports.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string counter, list;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"one damaged file", [](const fs::path& r) { testing_support::write_file(r / "Game/readme.txt", "damaged"); },
       "inconsistent_files", "inconsistent", {"Game/readme.txt"}},
      {"one missing file", [](const fs::path& r) { fs::remove(r / "Game/Maps/moved.bin"); }, "missing_files", "missing",
       {"Game/Maps/moved.bin"}},
      {"two extra files",
       [](const fs::path& r) {
         testing_support::write_file(r / "Game/stray.bin", "x");
         testing_support::write_file(r / "stray.bin", "y");
       },
       "extra_files", "extra", {"Game/stray.bin", "stray.bin"}},
  };
  fs::create_directories(database.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs the release in the first round and undoes the previous case's damage in later ones.
    ASSERT_EQ(tool("patch", 2).result.exit_code, 0);
    c.damage(install);
    auto verified = tool("verify", 2);
    EXPECT_NE(verified.result.exit_code, 0);
    const auto v = verified.last("verify");
    ASSERT_FALSE(v.is_null()) << verified.result.out;
    EXPECT_EQ(v[c.counter], c.paths.size()) << v.dump();
    EXPECT_EQ(v[c.list].get<std::vector<std::string>>(), c.paths) << v.dump();
    auto shown = run_command(args("verify", 2, false));
    for (const auto& path : c.paths) EXPECT_NE(shown.out.find(c.list + ": " + path + "\n"), std::string::npos) << shown.out;
    // The plain output is searched for the count and the counter's name up to its underscore:
    // "extra_files" with two paths gives "2 extra".
    EXPECT_NE(shown.out.find(std::to_string(c.paths.size()) + " " + c.counter.substr(0, c.counter.find('_'))),
              std::string::npos)
        << shown.out;

    // The message checked here has the number 2 written out, so it must change with the number of
    // paths in the extra case.
    if (c.list == "extra") {
      auto cleaned = run_command(args("patch", 2, false));
      ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
      EXPECT_NE(cleaned.out.find("is up to date after removing 2 extra entries"), std::string::npos) << cleaned.out;
      for (const auto& path : c.paths) EXPECT_NE(cleaned.out.find("  " + path + "\n"), std::string::npos) << cleaned.out;
    }
  }
}

}  // namespace
