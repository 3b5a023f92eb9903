// Releases made hostile on purpose (link chains out of the root, a file
// record shorter than its chunks, a decompression bomb), signed with a key
// made here and served beside a good release's bundles, met by patcher_tool
// patch and verify as a user runs them. Whatever the outcome, nothing is
// written beside the install root and no entry below it leads out.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "patcher/tests/support/updater_fixture.hpp"
#include "testing/manifest_writer/hostile.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mw = manifest_writer;
using patcher::patch::File;
using patcher::patch::Manifest;
using testing_support::built_program;
using testing_support::run_command;

// A folder beside the install root that a link chain out of the root would
// reach: its content and its times must stay as they are.
class Canary {
 public:
  explicit Canary(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    testing_support::write_file(dir_ / "keep.txt", "canary\n");
    fs::last_write_time(dir_ / "keep.txt", fs::file_time_type(std::chrono::seconds(1'600'000'000)));
    fs::last_write_time(dir_, fs::file_time_type(std::chrono::seconds(1'600'000'000)));
    before_ = state();
  }
  void expect_untouched() const { EXPECT_EQ(state(), before_) << "something was written beside the install root"; }

 private:
  std::vector<std::string> state() const {
    std::vector<std::string> out;
    out.push_back(std::to_string(fs::last_write_time(dir_).time_since_epoch().count()));
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.push_back(fs::relative(e.path(), dir_).string() + " " +
                    std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + " " +
                    std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
  }
  fs::path dir_;
  std::vector<std::string> before_;
};

// Every entry below `root` whose real path leaves it.
std::vector<std::string> entries_leading_out(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  const fs::path real_root = fs::canonical(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(e.path(), ec);
    const auto rel = real.lexically_relative(real_root);
    if (ec || rel.empty() || *rel.begin() == "..") out.push_back(fs::relative(e.path(), root).string());
  }
  return out;
}

void add_link(Manifest& m, std::int64_t directory, std::string name, std::string target) {
  File f;
  f.id = static_cast<std::int64_t>(m.files.size()) + 1000;
  f.directory_id = directory;
  f.name = std::move(name);
  f.symlink_target = std::move(target);
  m.files.push_back(std::move(f));
}

std::int64_t directory_id(const Manifest& m, const std::string& name) {
  for (const auto& d : m.directories) {
    if (d.name == name) return d.id;
  }
  ADD_FAILURE() << "no directory " << name;
  return 0;
}

class HostileReleaseTest : public ::testing::Test {
 protected:
  HostileReleaseTest() {
    const auto der = key.public_der();
    testing_support::write_file(key_file, std::string(der.begin(), der.end()));
  }

  std::string url(const std::string& id) const { return releases.nginx->http_url("/manifests/" + id + ".manifest"); }
  testing_support::CommandResult tool(const std::string& command, const fs::path& root, const std::string& id) const {
    return run_command({built_program("patcher_tool"), command, root.string(), "--manifest", url(id), "--public-key",
                        key_file.string(), "--database", (root.string() + ".db")});
  }

  testing_support::TempDir dir{"orv-hostile"};
  updater_fixture::TwoReleases releases{dir.path()};
  fs::path content = dir / "www";
  mw::KeyPair key = mw::KeyPair::generate(2048);
  fs::path key_file = dir / "hostile.der";
};

// Each link's target passes the lexical check alone; followed through the
// release's other links some leave the root or loop. (Links already on disk
// are followed by the write phase; its own tests cover them.)
TEST_F(HostileReleaseTest, LinkChainsOutOfTheRootAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    std::string refusal;  // empty: the patch succeeds
  };
  const std::vector<Case> cases = {
      {"links that stay inside",
       [](Manifest& m) {
         const auto game = directory_id(m, "Game"), data = directory_id(m, "Data");
         add_link(m, game, "s1", ".");
         add_link(m, data, "s2", "../s1/readme.txt");
       },
       ""},
      {"a chain of three out of the root",
       [](Manifest& m) {
         const auto game = directory_id(m, "Game"), data = directory_id(m, "Data");
         add_link(m, game, "s1", ".");
         add_link(m, data, "s2", "../s1/../..");
         add_link(m, 0, "s3", "Game/Data/s2/outside");
       },
       "Symbolic link \"Game/Data/s2\" leads out of the install root through the links it passes: \"../s1/../..\""},
      {"two links in a loop",
       [](Manifest& m) {
         add_link(m, 0, "a", "b/x");
         add_link(m, 0, "b", "a/y");
       },
       "Symbolic link \"a\" never resolves: its chain of links loops"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / ("install-" + std::to_string(++n));
    Canary canary(dir / "outside");
    Canary beside(dir / ("beside-" + std::to_string(n)));
    const std::string id = mw::write_edited_release(content, releases.v1.id, key, c.edit);
    auto patched = tool("patch", root, id);
    auto verified = tool("verify", root, id);
    if (c.refusal.empty()) {
      EXPECT_EQ(patched.exit_code, 0) << patched.err;
      EXPECT_EQ(verified.exit_code, 0) << verified.err;
    } else {
      EXPECT_NE(patched.exit_code, 0);
      EXPECT_NE(patched.err.find(c.refusal), std::string::npos) << patched.err;
      EXPECT_NE(verified.exit_code, 0);
      EXPECT_NE(verified.err.find(c.refusal), std::string::npos) << verified.err;
    }
    canary.expect_untouched();
    beside.expect_untouched();
    const auto out = entries_leading_out(root);
    EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
  }
}

TEST_F(HostileReleaseTest, AFileRecordThatDisagreesWithItsChunksIsRefusedNamingTheFile) {
  const std::string id = mw::write_edited_release(content, releases.v1.id, key, [](Manifest& m) {
    for (auto& f : m.files) {
      if (f.name == "big.bin") f.size = 10;
    }
  });
  const fs::path root = dir / "install";
  auto patched = tool("patch", root, id);
  EXPECT_NE(patched.exit_code, 0);
  EXPECT_NE(patched.err.find("File \"Game/Data/big.bin\" in manifest has size 10 but its chunks hold 300000 bytes"),
            std::string::npos)
      << patched.err;
  EXPECT_TRUE(updater_fixture::tree(root).empty());
}

// The real manifest in its first frame, a gigabyte of zeros in a second:
// the load stops at the announced size, so the process never holds them.
TEST_F(HostileReleaseTest, ADecompressionBombIsRefusedWithoutItsMemory) {
  const std::string id = mw::write_bomb_release(content, releases.v1.id, key, std::uint64_t{1} << 30);
  const fs::path file = content / "manifests" / (id + ".manifest");
  const std::string err_file = (dir / "bomb.err").string();
  std::vector<std::string> argv = {built_program("patcher_tool"), "manifest", "dump", file.string(), "--public-key",
                                   key_file.string()};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string err = testing_support::read_file(err_file);
  EXPECT_NE(err.find("Error decompressing manifest body: output exceeds"), std::string::npos) << err;
  EXPECT_LT(usage.ru_maxrss, 600L * 1024) << "peak KiB";

  const fs::path root = dir / "install";
  auto patched = tool("patch", root, id);
  EXPECT_NE(patched.exit_code, 0);
  EXPECT_NE(patched.err.find("output exceeds"), std::string::npos) << patched.err;
}

}  // namespace
