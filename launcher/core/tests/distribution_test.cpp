/*
 * Checks how the launcher learns its distribution channel from the marker file distribution.json
 * in its own folder, and what it logs about the decision. Each table case lays down one marker,
 * runs `detect` with the clock fixed at 7 seconds, then compares the result and the log file. A
 * missing marker means standalone and leaves no log text; a marker that is present gives one line,
 * either naming Veyra or saying why it was ignored. The last test covers an environment in which
 * the launcher folder itself is unknown.
 */
#include "launcher/core/distribution/distribution.hpp"

#include <gtest/gtest.h>

#include "launcher/core/tests/support/core_test_support.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::distribution::Distribution;
using testing_support::TempDir;

struct MarkerCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file; "<dir>": a folder of that name
  Distribution expected;
  // The log line after "[7] [distribution] ", with {path} for the marker's path; empty: nothing logged.
  std::string line_start;
  // Searched for anywhere in the log text; the empty default is found at position 0, so such cases
  // pass this check.
  std::string line_contains = {};
};

// Start shared by the cases where a marker exists but does not count; the test puts the real path
// in place of {path}.
const std::string kFallback = "ignoring {path}, assuming the standalone launcher: ";

class DistributionMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(DistributionMarker, DecidesTheChannelAndLogsOnce) {
  const auto& c = GetParam();
  TempDir dir{"orv-distribution"};
  const auto launcher_dir = dir / "app";
  fs::create_directories(launcher_dir);
  const auto marker = launcher_dir / "distribution.json";
  // An empty optional equals no string, so the "no_file" case passes both branches and creates
  // nothing.
  if (c.content == "<dir>") {
    fs::create_directories(marker);
  } else if (c.content) {
    testing_support::write_file(marker, *c.content);
  }
  auto env = launcher_test::environment_of({{"LOCALAPPDATA", (dir / "local").string()}}, launcher_dir);
  std::vector<std::string> errors;
  launcher::desktop_log::DesktopLog log(
      env, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7)); },
      [&](std::string_view l) { errors.emplace_back(l); });
  EXPECT_EQ(launcher::distribution::detect(env, log), c.expected);

  const auto log_file = dir / "local" / "ProjectOrvalinde" / "Logs" / "Orvalinde Launcher.log";
  // A log file that was never created reads as empty text, which is what the silent case expects.
  const std::string text = fs::exists(log_file) ? testing_support::read_file(log_file) : "";
  if (c.line_start.empty()) {
    EXPECT_EQ(text, "");
    return;
  }
  auto start = c.line_start;
  // 6 is the length of "{path}". A non-empty `line_start` must contain it, since `replace` throws
  // when `find` returns npos.
  start.replace(start.find("{path}"), 6, marker.string());
  const std::string prefix = "[7] [distribution] " + start;
  // Compared as a prefix because some reasons end in parser or system wording; those cases name a
  // fragment in `line_contains` where one matters.
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(c.line_contains), std::string::npos) << text;
  EXPECT_TRUE(errors.empty());
}

// The channel must match "veyra" exactly, with no change of case or blanks. A "channel" nested in
// another member is no duplicate, while a second one at the top level is refused. The byte 0xFF
// cannot occur in UTF-8, so that marker counts as unreadable, like a folder, rather than as a
// wrong marker. An unknown channel is logged with quotes, backslashes and control characters
// escaped again.
INSTANTIATE_TEST_SUITE_P(
    Launcher, DistributionMarker,
    ::testing::Values(
        MarkerCase{"no_file", std::nullopt, Distribution::Standalone, ""},
        MarkerCase{"veyra", R"({"channel": "veyra", "version": 3, "extra": {"channel": 1}})", Distribution::Veyra,
                   "{path} marks a Veyra copy: Veyra installs its updates\n"},
        MarkerCase{"veyra_bom", "\xEF\xBB\xBF{\"channel\":\"veyra\"}", Distribution::Veyra,
                   "{path} marks a Veyra copy: Veyra installs its updates\n"},
        MarkerCase{"veyra_two_boms", "\xEF\xBB\xBF\xEF\xBB\xBF \n{\"channel\":\"veyra\"} \n", Distribution::Veyra,
                   "{path} marks a Veyra copy: Veyra installs its updates\n"},
        MarkerCase{"capitalised", R"({"channel": "Veyra"})", Distribution::Standalone,
                   kFallback + "its channel \"Veyra\" is unknown\n"},
        MarkerCase{"leading_space", R"({"channel": " veyra"})", Distribution::Standalone,
                   kFallback + "its channel \" veyra\" is unknown\n"},
        MarkerCase{"escaped_channel", "{\"channel\": \"a\\\"b\\\\c\\u0001\"}", Distribution::Standalone,
                   kFallback + "its channel \"a\\\"b\\\\c\\u0001\" is unknown\n"},
        MarkerCase{"empty_object", "{}", Distribution::Standalone,
                   kFallback + "it is not a distribution marker: ", "channel"},
        MarkerCase{"number_channel", R"({"channel": 5})", Distribution::Standalone,
                   kFallback + "it is not a distribution marker: ", "channel"},
        MarkerCase{"second_channel", R"({"channel": "veyra", "channel": "veyra"})", Distribution::Standalone,
                   kFallback + "it is not a distribution marker: ", "duplicate"},
        MarkerCase{"trailing_text", R"({"channel": "veyra"} x)", Distribution::Standalone,
                   kFallback + "it is not a distribution marker: ", "line 1, column"},
        MarkerCase{"array", R"(["veyra"])", Distribution::Standalone,
                   kFallback + "it is not a distribution marker: "},
        MarkerCase{"not_utf8", "{\"channel\": \"\xFF\"}", Distribution::Standalone, kFallback + "it could not be read: "},
        MarkerCase{"folder", "<dir>", Distribution::Standalone, kFallback + "it could not be read: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DistributionMarkerUnknownFolder, FallsBackToStandaloneWithTheReason) {
  TempDir dir{"orv-distribution"};
  // Built by hand so that the launcher folder holds an error instead of a path; its text must
  // reach the log line unchanged.
  launcher::Environment env{launcher_test::env_of({{"LOCALAPPDATA", dir.path().string()}}),
                            std::unexpected(std::string("No such file or directory (os error 2)"))};
  launcher::desktop_log::DesktopLog log(
      env, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7)); }, [](std::string_view) {});
  EXPECT_EQ(launcher::distribution::detect(env, log), Distribution::Standalone);
  EXPECT_EQ(testing_support::read_file(dir / "ProjectOrvalinde" / "Logs" / "Orvalinde Launcher.log"),
            "[7] [distribution] launcher folder unknown, assuming the standalone launcher: No such file or directory "
            "(os error 2)\n");
}

}  // namespace
