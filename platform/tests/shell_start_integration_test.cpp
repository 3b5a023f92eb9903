/*
 * Runs a real copied program through StartableFile::open and shell_start, then checks what
 * happened from the exit code and from a record file. The fixture puts the program and the record
 * in one temporary folder and names the record in an environment variable. A test opens the file,
 * builds a request, starts it, waits, and only then reads the records. The number of records tells
 * whether the program ran, so refused starts can be checked as well as successful ones.
 */
#include "platform/process/shell_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::process::ShellStartError;
using platform::process::ShellStartRequest;
using platform::process::StartableFile;

class ShellStart : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "installer.exe";
    fs::copy_file(testing_support::built_program("stand_in_program"), program_);
    // As the agent stores a download: readable, not executable.
    fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::setenv("STAND_IN_RECORD", (dir_ / "record.jsonl").c_str(), 1);
  }
  // The variable is process-wide, so it would otherwise carry over into later tests in the same
  // binary.
  void TearDown() override { ::unsetenv("STAND_IN_RECORD"); }

  // One JSON value per line. A missing file gives an empty list, so "nothing ran yet" is a normal
  // answer and not an error.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    if (!fs::exists(dir_ / "record.jsonl")) return out;
    std::istringstream lines(testing_support::read_file(dir_ / "record.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static ShellStartRequest request(std::optional<std::string> parameters, std::optional<std::string> verb = std::nullopt,
                                   std::map<std::string, std::string> env = {}) {
    ShellStartRequest r;
    r.parameters = std::move(parameters);
    r.verb = std::move(verb);
    // The lookup owns a copy of the map, so it stays valid after this function returns. Names not
    // in the map read as unset, whatever the test process has in its own environment.
    r.environment = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return r;
  }

  testing_support::TempDir dir_{"orv-shell-start"};
  fs::path program_;
};

TEST_F(ShellStart, RunsTheFileWithSplitParametersInTheFolderAndReportsItsExitCode) {
  auto file = StartableFile::open(program_);
  ASSERT_TRUE(file) << file.error().to_string();
  auto r = request(R"(/quiet "C:\Program Files\\" --exit=7)");
  r.working_directory = dir_.path();
  auto started = platform::process::shell_start(*file, r);
  ASSERT_TRUE(started) << started.error().io.to_string();
  auto code = started->wait();
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, 7u);
  // Read after wait(), when the program has ended and its record is complete.
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["argv"], (nlohmann::json{program_.string(), "/quiet", R"(C:\Program Files\)", "--exit=7"}));
  EXPECT_EQ(fs::path(seen[0]["cwd"].get<std::string>()), fs::canonical(dir_.path()));
  // SetUp left the execute bit off, so opening or starting must have added it.
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(ShellStart, ElevationFollowsTheStandIn) {
  struct Case {
    std::optional<std::string> answer;
    bool runs;
  };
  // With the verb "runas", no answer and "accept" both start the program, while "decline" must
  // give Cancelled.
  const Case cases[] = {{std::nullopt, true}, {"accept", true}, {"decline", false}};
  std::size_t expected_runs = 0;
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.answer) env[std::string(platform::process::kElevationVariable)] = *c.answer;
    auto file = StartableFile::open(program_);
    ASSERT_TRUE(file);
    auto started = platform::process::shell_start(*file, request(std::nullopt, "runas", env));
    if (c.runs) {
      ASSERT_TRUE(started) << started.error().io.to_string();
      EXPECT_EQ(started->wait().value_or(99), 0u);
      ++expected_runs;
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind, ShellStartError::Kind::Cancelled);
    }
    // The record file grows across the loop: 1, then 2, and still 2 after the declined start.
    EXPECT_EQ(records().size(), expected_runs);
  }
  // Without the verb nobody is asked.
  auto file = StartableFile::open(program_);
  auto started = platform::process::shell_start(*file, request(std::nullopt, std::nullopt, {{"DUSKLINE_ELEVATION", "decline"}}));
  ASSERT_TRUE(started);
  // A failed wait turns into 99, which cannot match the expected code.
  EXPECT_EQ(started->wait().value_or(99), 0u);
}

TEST_F(ShellStart, StartsWhatWasOpenedEvenWhenThePathIsReplaced) {
  auto file = StartableFile::open(program_);
  ASSERT_TRUE(file);
  testing_support::write_file(dir_ / "other", "#!/bin/sh\nexit 42\n");
  fs::permissions(dir_ / "other", fs::perms::owner_all);
  // The rename swaps the name after the open. Exit code 3 means the opened program ran; the
  // replacement script would give 42 and leave no record.
  fs::rename(dir_ / "other", program_);
  auto started = platform::process::shell_start(*file, request("--exit=3"));
  ASSERT_TRUE(started) << started.error().io.to_string();
  EXPECT_EQ(started->wait().value_or(99), 3u);
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(ShellStart, FailuresAreOperatingSystemErrors) {
  EXPECT_FALSE(StartableFile::open(dir_ / "missing.exe"));
  EXPECT_FALSE(StartableFile::open(dir_.path()));
  auto file = StartableFile::open(program_);
  auto r = request(std::nullopt);
  r.working_directory = dir_ / "no-such-folder";
  auto started = platform::process::shell_start(*file, r);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ShellStartError::Kind::Io);
  EXPECT_EQ(started.error().io.kind, runtime::IoErrorKind::NotFound);
  // No record shows that the missing folder stopped the start before the program ran.
  EXPECT_TRUE(records().empty());
}

}  // namespace
