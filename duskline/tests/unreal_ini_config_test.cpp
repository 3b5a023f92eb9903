// The game configuration file's lines, the setting-name rules, the file's
// location by profile and the deletion-exception rules, as tables.
#include <gtest/gtest.h>

#include "duskline/operations/settings/deletion_exceptions.hpp"
#include "duskline/unreal_ini_config/ini_lines.hpp"
#include "duskline/unreal_ini_config/location.hpp"
#include "testing/support/temp_dir.hpp"

namespace unreal_ini_config_test {

namespace fs = std::filesystem;
using namespace duskline::unreal_ini_config;
using duskline::registry_client::ProductProfile;

// A bracketed section ends at its closing bracket, and one slash after it is dropped. Without
// brackets the last slash divides the name, so Audio/Mixer/Volume gives section Audio/Mixer and
// key Volume. If either side of that slash is empty, or a bracket is not closed, the whole name is
// a key without a section.
TEST(UnrealIni, SettingNames) {
  struct Case {
    const char* name;
    std::optional<std::string> section;
    std::string key;
  };
  // An empty section, from []Volume, differs from no section at all. Spaces inside brackets are
  // trimmed, but in the slash form the section keeps the space before the slash: "  Audio / Volume
  // " gives "Audio " and "Volume".
  const Case cases[] = {
      {"[Audio/Mixer]Volume", "Audio/Mixer", "Volume"}, {"[Audio/Mixer]/Volume", "Audio/Mixer", "Volume"},
      {"[ Audio ] Volume", "Audio", "Volume"},          {"Audio/Mixer/Volume", "Audio/Mixer", "Volume"},
      {"Version", std::nullopt, "Version"},             {"/Version", std::nullopt, "/Version"},
      {"Audio/", std::nullopt, "Audio/"},               {"[]Volume", "", "Volume"},
      {"  Audio / Volume ", "Audio ", "Volume"},        {"[Audio", std::nullopt, "[Audio"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_setting_name(c.name), (SettingName{c.section, c.key})) << c.name;
}

TEST(UnrealIni, ApplyingValues) {
  struct Case {
    const char* name;
    std::string before;
    std::map<std::string, std::string> values;
    std::string after;
  };
  // Values are applied in the map's byte order, in which C (0x43) sorts before the opening bracket
  // (0x5B), so the bare key lands above the section in the first row. A section runs up to the
  // next header, including blank lines, which is why B=2 lands after the blank and directly before
  // [T]. Where a key occurs twice the last line is changed, yet where a header occurs twice a new
  // key goes under the first.
  const Case cases[] = {
      {"empty document, C before the bracket forms", "", {{"C", "3"}, {"[S]A", "1"}, {"[S]B", "2"}}, "C=3\n\n[S]\nA=1\nB=2\n"},
      {"no blank line before a first header", "", {{"S/A", "1"}, {"T/B", "2"}}, "[S]\nA=1\n\n[T]\nB=2\n"},
      {"inserted before the next header, after the blank", "[S]\nA=1\n\n[T]\n", {{"[S]B", "2"}}, "[S]\nA=1\n\nB=2\n[T]\n"},
      {"only the later duplicate changes", "[S]\nA=1\nA=2\n", {{"S/A", "9"}}, "[S]\nA=1\nA=9\n"},
      {"two headers of one section: after the first", "[Audio]\nX=1\n[Video]\n[Audio]\n", {{"Audio/Volume", "5"}},
       "[Audio]\nX=1\nVolume=5\n[Video]\n[Audio]\n"},
      {"a bare key is appended at the end", "[S]\nA=1\n", {{"Top", "t"}}, "[S]\nA=1\nTop=t\n"},
      {"a bare key replaces only a line without section", "Top=1\n[S]\nTop=2\n", {{"Top", "3"}}, "Top=3\n[S]\nTop=2\n"},
      {"case matters", "[s]\na=1\n", {{"[S]A", "2"}}, "[s]\na=1\n\n[S]\nA=2\n"},
      {"values are stored as given", "", {{"K", " spaced = value "}}, "K= spaced = value \n"},
  };
  for (const auto& c : cases) {
    // The lines are edited in place, so each row runs the whole path from text through parsing and
    // applying back to text.
    auto lines = parse_lines(c.before);
    split_section_keys(lines, c.values);
    EXPECT_EQ(render_lines(lines), c.after) << c.name;
  }
}

TEST(UnrealIni, ReadAndRenderNormalise) {
  // The input uses CRLF and has no newline at its end; the rendered text uses LF and ends with
  // one. Headers and keys lose their padding, while a comment keeps its trailing spaces. A header
  // or a key without a name stays raw, and the raw [] does not close the section: Key and Empty,
  // further down, still belong to Audio. Key=a=b is divided at the first equals sign.
  const std::string file =
      "; a comment  \r\n  [ Audio ]  \r\nQuality = 3\r\n   \r\n[]\r\n=orphan\r\nno equals here\r\n# kept\r\nKey=a=b\r\nEmpty=";
  const auto lines = parse_lines(file);
  const std::vector<IniLine> expected = {IniComment{"; a comment  "}, IniSection{"Audio"}, IniKeyValue{"Quality", "3", "Audio"},
                                         IniBlank{},  IniRaw{"[]"},  IniRaw{"=orphan"},  IniRaw{"no equals here"},
                                         IniComment{"# kept"}, IniKeyValue{"Key", "a=b", "Audio"}, IniKeyValue{"Empty", "", "Audio"}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(render_lines(lines), "; a comment  \n[Audio]\nQuality=3\n\n[]\n=orphan\nno equals here\n# kept\nKey=a=b\nEmpty=\n");
  // A final newline ends its line and does not start another, so this text holds two lines and not
  // three.
  EXPECT_EQ(parse_lines("A=1\n\n"), (std::vector<IniLine>{IniKeyValue{"A", "1", std::nullopt}, IniBlank{}}));
  EXPECT_EQ(render_lines({}), "");
}

TEST(UnrealIni, Locations) {
  testing_support::TempDir dir;
  const fs::path plain = dir / "plain";
  const fs::path ded = dir / "ded";
  fs::create_directories(plain);
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(ded);
  // Only ded has this folder, and the Test and Development rows that use ded expect its name in
  // their paths.
  fs::create_directory_symlink(dir / "elsewhere", ded / "DED_Uvodud");  // a link to a folder counts
  auto env_of = [](std::map<std::string, std::string> vars) {
    // The map is captured by value, because the lookup is called after env_of has returned.
    return platform::EnvLookup([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    });
  };
  const auto local = env_of({{"LOCALAPPDATA", "/L"}, {"USERPROFILE", "/U"}});
  const auto profile_only = env_of({{"USERPROFILE", "/U"}});
  const auto none = env_of({});
  struct Case {
    ProductProfile profile;
    std::optional<fs::path> root;
    std::optional<std::string> file;
    // Points at one of the lookups above, which must outlive the table.
    const platform::EnvLookup* env;
    std::string relative;  // or the refusal
    std::optional<fs::path> path;
  };
  const std::string bad = "invalid Unreal ini path: ";
  // A bare file name is placed under Windows, or under WindowsEditor for the Editor profile, while
  // a name with a folder keeps it. Live and Test paths start from LOCALAPPDATA, or from
  // AppData/Local under USERPROFILE when that is unset; Development and Editor paths start from
  // the install root and need no variable. Without a root the relative name still resolves, only
  // with no path. Two dots are refused even inside a name such as a..b.ini, and a single-dot
  // segment has its own message. The extension is matched without regard to case.
  const Case cases[] = {
      {ProductProfile::Live, plain, std::nullopt, &local, "Windows/GameUserSettings.ini", "/L/Orvalinde/Saved/Config/Windows/GameUserSettings.ini"},
      {ProductProfile::Test, ded, "Engine.INI", &local, "Windows/Engine.INI", "/L/DED_Uvodud/Saved/Config/Windows/Engine.INI"},
      {ProductProfile::Live, plain, "WindowsEditor/Engine.ini", &profile_only, "WindowsEditor/Engine.ini",
       "/U/AppData/Local/Orvalinde/Saved/Config/WindowsEditor/Engine.ini"},
      {ProductProfile::Live, plain, " Windows\\\\Engine.ini ", &local, "Windows/Engine.ini", "/L/Orvalinde/Saved/Config/Windows/Engine.ini"},
      {ProductProfile::Development, ded, std::nullopt, &none, "Windows/GameUserSettings.ini", ded / "DED_Uvodud/Saved/Config/Windows/GameUserSettings.ini"},
      {ProductProfile::Editor, ded, std::nullopt, &none, "WindowsEditor/GameUserSettings.ini",
       ded / "ProjectBundle/Saved/Config/WindowsEditor/GameUserSettings.ini"},
      {ProductProfile::Live, std::nullopt, "x.ini", &none, "Windows/x.ini", std::nullopt},
      {ProductProfile::Live, plain, std::nullopt, &none, "LOCALAPPDATA is required for Unreal settings", std::nullopt},
      {ProductProfile::Live, plain, "", &local, bad, std::nullopt},
      {ProductProfile::Live, plain, "   ", &local, bad, std::nullopt},
      {ProductProfile::Live, plain, "/x.ini", &local, bad + "/x.ini", std::nullopt},
      {ProductProfile::Live, plain, "C:x.ini", &local, bad + "C:x.ini", std::nullopt},
      {ProductProfile::Live, plain, "a..b.ini", &local, bad + "a..b.ini", std::nullopt},
      {ProductProfile::Live, plain, "..\\x.ini", &local, bad + "..\\x.ini", std::nullopt},
      {ProductProfile::Live, plain, "Windows/./x.ini", &local, "Unreal ini path contains traversal segment: Windows/./x.ini", std::nullopt},
      {ProductProfile::Live, plain, "x.txt", &local, "Unreal settings file must be an .ini file: x.txt", std::nullopt},
      {ProductProfile::Live, plain, "x.ini.bak", &local, "Unreal settings file must be an .ini file: x.ini.bak", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_settings_path(c.profile, c.root, c.file, *c.env, platform::posix_file_system());
    const std::string label = c.file.value_or("(default)");
    // The result picks the branch and one column serves both. A row meant to be refused still
    // fails if it resolves, because its relative path will not equal the refusal text.
    if (got) {
      EXPECT_EQ(got->relative, c.relative) << label;
      EXPECT_EQ(got->path, c.path) << label;
    } else {
      EXPECT_EQ(got.error().message, c.relative) << label;
      EXPECT_EQ(got.error().code, duskline::errors::ErrorCode::InvalidRequest) << label;
    }
  }
}

TEST(DeletionExceptions, Rules) {
  using duskline::operations::settings::normalize_deletion_exceptions;
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> stored;
    std::string refusal;
  };
  const Case cases[] = {
      {{"Logs", "logs/", "\\LOGS\\"}, {"Logs"}, ""},
      {{"Saved\\Config"}, {"Saved/Config"}, ""},
      {{"/Screenshots/"}, {"Screenshots"}, ""},
      {{"Saved/**/*.sav", " Mods//Old "}, {"Saved/**/*.sav", "Mods/Old"}, ""},
      {{}, {}, ""},
      {{"   "}, {}, "deletion exception pattern must not be empty"},
      {{"Logs", "///"}, {}, "deletion exception pattern must not be empty"},
      {{"\\\\"}, {}, "deletion exception pattern must not be empty"},
      {{"C:/Games"}, {}, "deletion exception pattern must be relative: C:/Games"},
      {{"Data/C:x"}, {}, "deletion exception pattern must be relative: Data/C:x"},
      {{" Data/../Logs"}, {}, "deletion exception pattern contains traversal segment:  Data/../Logs"},
      {{"./Logs"}, {}, "deletion exception pattern contains traversal segment: ./Logs"},
      {{"Logs", "Saved/[abc", "x/[y"}, {}, "invalid deletion exception glob pattern: Saved/[abc"},
  };
  for (const auto& c : cases) {
    auto got = normalize_deletion_exceptions(c.sent);
    // An empty refusal marks a row that must succeed. The ASSERT forms stop the test before a
    // value or an error is read that the result does not hold.
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.stored);
    } else {
      ASSERT_FALSE(got) << c.refusal;
      EXPECT_EQ(got.error().message, c.refusal);
      EXPECT_EQ(got.error().code, duskline::errors::ErrorCode::InvalidRequest);
    }
  }
}

}  // namespace unreal_ini_config_test
