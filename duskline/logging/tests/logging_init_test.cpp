/*
 * Exercises init_logging from folder checks to a finished log file. The early tests cover the path
 * helpers and the failures that come before anything is installed; the last one installs the
 * process-wide facility, logs through it and through spdlog, and reads the file back. NullSender
 * stands in for the upload side, so no test needs a server.
 */
#include "duskline/logging/init_logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "testing/support/temp_dir.hpp"

namespace duskline::logging {
namespace {
namespace fs = std::filesystem;

// Counts posts and accepts them; no network.
class NullSender final : public remote_logs::LogBatchSender {
 public:
  // Status 200 with an empty second member, whatever was posted.
  remote_logs::SendOutcome post(const std::string&, const std::string&) override { return {200, {}}; }
};

TEST(LoggingInit, AgentLogFolderAndFileName) {
  EXPECT_EQ(agent_log_dir("/home/p/.local/share"), fs::path("/home/p/.local/share/ProjectOrvalinde/Logs/Agent"));
  const auto name = agent_log_file_name(std::chrono::system_clock::now(), 4242);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d_4242_Agent\.log)"))) << name;
}

// Covers an empty path, a relative path and a path taken by a regular file. All three fail with
// the same outermost context followed by the path, so the empty one ends after "dir ".
TEST(LoggingInit, RefusesFoldersItCannotUse) {
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "Agent", "a file where the folder should be");
  struct Case {
    fs::path dir;
    std::string context;
  } cases[] = {
      {"", "creating log dir "},
      {"ProjectOrvalinde/Logs/Agent", "creating log dir ProjectOrvalinde/Logs/Agent"},
      {tmp / "Agent", "creating log dir " + (tmp / "Agent").string()},
  };
  for (const auto& c : cases) {
    LoggingOptions options;
    options.log_dir = c.dir;
    auto result = init_logging(std::move(options));
    ASSERT_FALSE(result.has_value()) << c.dir;
    EXPECT_EQ(result.error().chain().front(), c.context);
  }
  // The refused call must not have replaced the file standing in the way.
  EXPECT_TRUE(fs::is_regular_file(tmp / "Agent"));
}

// A sender is given but no executor or pool, so the uploader is what fails. The log file has been
// created by then and stays behind with no bytes in it.
TEST(LoggingInit, WithoutRuntimeFailsAfterCreatingTheEmptyFile) {
  testing_support::TempDir tmp;
  LoggingOptions options;
  options.log_dir = tmp / "logs";
  options.sender = std::make_unique<NullSender>();
  auto result = init_logging(std::move(options));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain().front(), "the remote log uploader cannot be started without an asynchronous runtime");
  std::vector<fs::path> files(fs::directory_iterator(tmp / "logs"), fs::directory_iterator());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 0u);
}

// The only test that installs the process-wide facility.
TEST(LoggingInit, InstallsOnceWritesFilteredLinesBridgesLibrariesAndMasksSecrets) {
  testing_support::TempDir tmp;
  boost::asio::io_context io;
  runtime::BlockingPool pool(4);
  // Options are built afresh for each call because init_logging takes them by move, along with the
  // sender they own.
  auto make_options = [&] {
    LoggingOptions options;
    options.log_dir = tmp / "ProjectOrvalinde" / "Logs" / "Agent";
    options.filter_env = "debug";
    options.executor = io.get_executor();
    options.blocking_pool = &pool;
    options.sender = std::make_unique<NullSender>();
    return options;
  };
  auto guard = init_logging(make_options());
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  // Registered before the first event, so the token in the url field below is already masked when
  // its line is written.
  guard->masker().add("secret-token");

  runtime::log::info("duskline::main", "starting", {runtime::log::field("url", "https://x/?t=secret-token")});
  runtime::log::debug("duskline::main", "own debug never appears");
  spdlog::debug("library says {}", 1);
  spdlog::trace("library trace is below the filter");

  // The options are as valid as the first time; only the facility already in place makes this
  // fail, and the first guard must keep working.
  auto second = init_logging(make_options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().chain().front(), "installing the logging facility failed");

  const auto file = guard->file();
  // The file is read only after the release, because lines are written on another thread and may
  // still be queued before it. The path is fetched beforehand.
  guard->release();
  const auto text = testing_support::read_file(file);
  EXPECT_NE(text.find(" INFO duskline::main: starting url=\"https://x/?t=<redacted>\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(text.find("own debug"), std::string::npos);
  EXPECT_NE(text.find("DEBUG library: library says 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("library trace"), std::string::npos);
}

}  // namespace
}  // namespace duskline::logging
