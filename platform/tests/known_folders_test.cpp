/*
 * Checks how folders are resolved from environment variables, using made-up environments in place
 * of the real one. Table cases give one folder, a set of variables and the expected path; a
 * separate test feeds in only unusable values. The last test adds a user-dirs.dirs file in a
 * temporary directory and checks how it combines with the variables.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/support/temp_dir.hpp"

namespace {

using platform::KnownFolder;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns its copy of the map, so the lookup stays valid after env_of returns.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// vars is the whole environment a case sees, so a variable not listed there counts as unset. The
// name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct Case {
  const char* name;
  KnownFolder folder;
  std::map<std::string, std::string> vars;
  const char* expected;
};

class KnownFolderCases : public ::testing::TestWithParam<Case> {};

TEST_P(KnownFolderCases, ResolvesToTheFirstUsableCandidate) {
  const auto& c = GetParam();
  // Path comparison tells "/srv/pd/" from "/srv/pd", so the case with the trailing separator
  // really checks that it is kept.
  EXPECT_EQ(platform::known_folder(c.folder, env_of(c.vars)), std::filesystem::path(c.expected));
}

// Several cases set two variables to show which one wins: TEMP is taken before TMPDIR, for
// example. The skipped cases put an empty, relative or non-UTF-8 value first and expect the next
// candidate.
INSTANTIATE_TEST_SUITE_P(
    Platform, KnownFolderCases,
    ::testing::Values(
        Case{"program_data_variable", KnownFolder::ProgramData, {{"ProgramData", "/srv/pd"}, {"HOME", "/home/u"}}, "/srv/pd"},
        Case{"program_data_xdg", KnownFolder::ProgramData, {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data"},
        Case{"program_data_home", KnownFolder::ProgramData, {{"HOME", "/home/u"}}, "/home/u/.local/share"},
        Case{"program_data_nothing", KnownFolder::ProgramData, {}, "/var/lib"},
        Case{"empty_value_skipped", KnownFolder::ProgramData, {{"ProgramData", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        Case{"relative_value_skipped", KnownFolder::ProgramData, {{"ProgramData", "rel/dir"}, {"XDG_DATA_HOME", "/x"}}, "/x"},
        Case{"invalid_utf8_skipped", KnownFolder::ProgramData, {{"ProgramData", "/bad\xff"}, {"XDG_DATA_HOME", "/x"}}, "/x"},
        Case{"trailing_separator_kept", KnownFolder::ProgramData, {{"ProgramData", "/srv/pd/"}}, "/srv/pd/"},
        Case{"local_app_data_variable", KnownFolder::LocalAppData, {{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/l"},
        Case{"local_app_data_home", KnownFolder::LocalAppData, {{"HOME", "/h"}}, "/h/.local/state"},
        Case{"local_app_data_temp", KnownFolder::LocalAppData, {{"TMPDIR", "/t"}}, "/t"},
        Case{"roaming_variable", KnownFolder::RoamingAppData, {{"APPDATA", "/r"}, {"XDG_CONFIG_HOME", "/c"}}, "/r"},
        Case{"roaming_xdg", KnownFolder::RoamingAppData, {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c"},
        Case{"roaming_home", KnownFolder::RoamingAppData, {{"HOME", "/h"}}, "/h/.config"},
        Case{"temp_variable", KnownFolder::Temp, {{"TEMP", "/t1"}, {"TMPDIR", "/t2"}}, "/t1"},
        Case{"temp_tmpdir", KnownFolder::Temp, {{"TMPDIR", "/t2"}}, "/t2"},
        Case{"temp_nothing", KnownFolder::Temp, {{"TEMP", "relative"}}, "/tmp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformKnownFolders, NeverEmptyOrRelativeForAnyFolder) {
  // HOME is relative too, so no folder can be built from these values and each result has to come
  // from an absolute fallback.
  const auto env = env_of({{"ProgramData", "x"}, {"LOCALAPPDATA", ""}, {"APPDATA", "."}, {"TEMP", "t"}, {"HOME", "h"}});
  for (auto f : {KnownFolder::ProgramData, KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Temp}) {
    const auto p = platform::known_folder(f, env);
    EXPECT_FALSE(p.empty());
    EXPECT_TRUE(p.is_absolute()) << p;
  }
}

}  // namespace

namespace {

TEST(XdgUserFolders, VariablesFirstThenTheUserDirsFile) {
  testing_support::TempDir dir;
  // The file lies directly in the directory that XDG_CONFIG_HOME names below. It mixes a comment
  // line, quoted and unquoted values, and $HOME both alone and as a prefix.
  testing_support::write_file(dir / "user-dirs.dirs",
                              "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"/ignored\"\n"
                              "XDG_MUSIC_DIR=/srv/music\nXDG_VIDEOS_DIR=\"$HOME\"\n");
  const auto folders = platform::xdg_user_folders(env_of({{"XDG_DESKTOP_DIR", "/d/Desk"},
                                                          {"HOME", "/h"},
                                                          {"XDG_CONFIG_HOME", dir.path().string()}}));
  // The desktop variable beats the file's "/ignored", and $HOME/Docs becomes /h/Docs. Desktop
  // comes first although the file lists documents before it, so the result does not follow the
  // file's order.
  EXPECT_EQ(folders, (std::vector<std::string>{"/d/Desk", "/h/Docs", "/srv/music", "/h"}));
  EXPECT_TRUE(platform::xdg_user_folders(env_of({})).empty());
}

}  // namespace
