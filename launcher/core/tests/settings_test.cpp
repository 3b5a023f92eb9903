/*
 * Runs SettingsStore against real files in a temp folder and checks the functions that choose
 * folders against made-up inputs. A read overlays the stored object on the defaults, taking the
 * local file first and the roaming one when the local file is damaged; a merge starts from that
 * same view and writes to the local file. The Settings fixture points LOCALAPPDATA and APPDATA
 * into its temp folder, while the folder-choice tests pass in their variables or a folder check
 * and need no disk.
 */
#include "launcher/core/paths/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/core/tests/support/core_test_support.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::paths::SettingsStore;
using launcher_test::environment_of;
using nlohmann::json;
using platform::paths::Flavour;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class Settings : public ::testing::Test {
 protected:
  TempDir dir{"orv-settings"};
  fs::path local = dir / "local";
  fs::path roaming = dir / "roaming";
  // Members are initialised in order, so dir, local and roaming must come before env and the two
  // file paths. Neither root is created here, which lets the first test see the data folder
  // appear.
  launcher::Environment env = environment_of({{"LOCALAPPDATA", local.string()}, {"APPDATA", roaming.string()}}, dir.path());
  fs::path local_file = local / "ProjectOrvalinde" / "Config" / "OrvalindeLauncherSettings.json";
  fs::path roaming_file = roaming / "ProjectOrvalinde" / "Config" / "OrvalindeLauncherSettings.json";
};

// update() replaces whole top-level keys and stores null as a value, so a null in changes is
// expected in the result and does not remove the key.
json defaults_with(json changes) {
  auto out = launcher::paths::default_settings();
  out.update(changes);
  return out;
}

TEST_F(Settings, NoFileGivesTheDefaultsAndTheDataFolderIsCreatedLocally) {
  SettingsStore store(env);
  EXPECT_EQ(store.read(), launcher::paths::default_settings());
  EXPECT_EQ(store.read()["hasCompletedFirstLaunch"], false);
  EXPECT_EQ(launcher::paths::data_dir(env), local / "ProjectOrvalinde");
  EXPECT_TRUE(fs::is_directory(local / "ProjectOrvalinde" / "Config"));
}

struct ReadCase {
  const char* name;
  const char* file;
  json expected_changes;
};

// Settings already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class SettingsRead : public Settings, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsRead, OverlaysTheFileOnTheDefaults) {
  write_file(local_file, GetParam().file);
  EXPECT_EQ(SettingsStore(env).read(), defaults_with(GetParam().expected_changes));
}

// A readable file without hasCompletedFirstLaunch turns the flag to true, though its default is
// false; even "[]", which gives no keys, has that effect. An explicit false is kept. Values are
// not checked for type, so "big" for zoomScale and null for autoLogin come through as stored.
INSTANTIATE_TEST_SUITE_P(
    Launcher, SettingsRead,
    ::testing::Values(
        ReadCase{"only_auto_login", R"({"autoLogin": false})", {{"autoLogin", false}, {"hasCompletedFirstLaunch", true}}},
        ReadCase{"empty_array", "[]", {{"hasCompletedFirstLaunch", true}}},
        ReadCase{"first_launch_kept", R"( {"hasCompletedFirstLaunch": false, "x": [1]} )", {{"x", {1}}}},
        ReadCase{"null_and_foreign_types", R"({"zoomScale": "big", "autoLogin": null, "hasCompletedFirstLaunch": 3})",
                 {{"zoomScale", "big"}, {"autoLogin", nullptr}, {"hasCompletedFirstLaunch", 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, DamagedLocalFileIsSkippedForTheRoamingOneAndRepairedByTheNextMerge) {
  // The four texts are a byte order mark before a valid object, a cut-off object, extra text after
  // an object, and a string that isn't valid UTF-8. Each is refused whole: the autoLogin false
  // behind the mark must not reach the result.
  for (const char* damaged : {"\xEF\xBB\xBF{\"autoLogin\": false}", "{\"autoLogin\": fa", "{} x", "{\"a\": \"\xFF\"}"}) {
    SCOPED_TRACE(damaged);
    write_file(local_file, damaged);
    write_file(roaming_file, R"({"launcherLanguage": "de", "hasCompletedFirstLaunch": true})");
    SettingsStore store(env);
    EXPECT_EQ(store.read(), defaults_with({{"launcherLanguage", "de"}, {"hasCompletedFirstLaunch", true}}));
    ASSERT_TRUE(store.merge(json{{"zoomScale", 1.5}}));
    // The write goes to the local file, which exists, and repairs it.
    EXPECT_EQ(json::parse(read_file(local_file)),
              defaults_with({{"launcherLanguage", "de"}, {"hasCompletedFirstLaunch", true}, {"zoomScale", 1.5}}));
    EXPECT_EQ(read_file(roaming_file), R"({"launcherLanguage": "de", "hasCompletedFirstLaunch": true})");
  }
}

TEST_F(Settings, MergeWritesTheFileByteForByte) {
  SettingsStore store(env);
  // Keys are passed out of order to show that the output is sorted by byte value: "Zeta" comes
  // before "autoLogin" since capitals sort first, and "a" before "b" inside nested. Defaults are
  // written out too, "é" stays as UTF-8 and the text ends without a newline.
  auto merged = store.merge(json{{"selectedProductId", nullptr},
                                 {"zoomScale", 1.25},
                                 {"Zeta", json::array()},
                                 {"nested", {{"b", json::object()}, {"a", {1, "é\"\\\n"}}}}});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(read_file(local_file),
            "{\n"
            "  \"Zeta\": [],\n"
            "  \"autoLogin\": true,\n"
            "  \"enableHardwareAcceleration\": true,\n"
            "  \"hasCompletedFirstLaunch\": false,\n"
            "  \"launcherLanguage\": \"en\",\n"
            "  \"legacyLauncherPrefsMigrated\": false,\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      \"é\\\"\\\\\\n\"\n"
            "    ],\n"
            "    \"b\": {}\n"
            "  },\n"
            "  \"selectedProductId\": null,\n"
            "  \"selectedProductSlug\": null,\n"
            "  \"zoomScale\": 1.25\n"
            "}");
  EXPECT_EQ(*merged, json::parse(read_file(local_file)));
}

TEST_F(Settings, MergeKeepsUnknownKeysStoresNullAndIgnoresNonObjects) {
  SettingsStore store(env);
  ASSERT_TRUE(store.merge(json{{"custom", "kept"}, {"selectedProductId", "p1"}}));
  ASSERT_TRUE(store.merge(json{{"selectedProductId", nullptr}}));
  const auto before = read_file(local_file);
  // A partial that is not an object has no keys to merge; the call still succeeds and the file's
  // bytes stay the same.
  for (const json& partial : {json("text"), json::array({1, 2}), json(nullptr)}) {
    ASSERT_TRUE(store.merge(partial));
    EXPECT_EQ(read_file(local_file), before);
  }
  const auto now = store.read();
  EXPECT_EQ(now["custom"], "kept");
  EXPECT_TRUE(now.contains("selectedProductId"));
  EXPECT_TRUE(now["selectedProductId"].is_null());
}

TEST_F(Settings, ConcurrentMergesLoseNoKey) {
  SettingsStore store(env);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. They share one
    // store, so the test covers merges through a single object.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.merge(json{{"k" + std::to_string(t) + "_" + std::to_string(i), i}}));
    });
  }
  for (auto& th : threads) th.join();
  // Eight defaults plus 4 x 10 distinct keys make 48. If two merges started from the same old
  // content, the later write would drop the other's key and the count would be lower.
  EXPECT_EQ(store.read().size(), 8u + 40u);
}

TEST_F(Settings, FailedWriteLeavesTheOldFile) {
  SettingsStore store(env);
  ASSERT_TRUE(store.merge(json{{"custom", "old"}}));
  const auto before = read_file(local_file);
  // A file-size limit below the new file's size fails the write part-way.
  const int code = launcher_test::run_in_child(
      [&] {
        // Going over the limit raises SIGXFSZ, which by default ends the process; when it is
        // ignored the write returns an error that merge can report. Both settings are made in a
        // child so that the test process keeps its own.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return store.merge(json{{"custom", std::string(500, 'n')}}) ? 1 : 0;
      },
      /*unprivileged=*/false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(local_file), before);
  // Counts whatever lies in the folder besides the settings file, so a half-written temp file left
  // behind fails the test.
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(local_file.parent_path())) leftovers += e.path() != local_file;
  EXPECT_EQ(leftovers, 0u);
}

struct LocalRootCase {
  const char* name;
  Flavour flavour;
  std::map<std::string, std::string> vars;
  const char* expected;
};

class LocalRoot : public ::testing::TestWithParam<LocalRootCase> {};

TEST_P(LocalRoot, FollowsTheEnvironmentChain) {
  const auto& c = GetParam();
  EXPECT_EQ(launcher::paths::local_app_data_text(c.flavour, launcher_test::env_of(c.vars)), c.expected);
}

// A LOCALAPPDATA that is blank or not valid UTF-8 is passed over, but a usable one is returned
// untrimmed: " C:\L " keeps its spaces. Under Posix, HOME leads to ".local/state", while
// USERPROFILE keeps the "AppData/Local" tail and XDG_STATE_HOME is used as it stands. With no
// variable set, Windows gives ".".
INSTANTIATE_TEST_SUITE_P(
    Launcher, LocalRoot,
    ::testing::Values(
        LocalRootCase{"win_local", Flavour::Windows, {{"LOCALAPPDATA", " C:\\L "}, {"USERPROFILE", "C:\\U"}}, " C:\\L "},
        LocalRootCase{"win_blank_local", Flavour::Windows, {{"LOCALAPPDATA", "   "}, {"USERPROFILE", "C:\\U"}}, "C:\\U\\AppData\\Local"},
        LocalRootCase{"win_empty_profile", Flavour::Windows, {{"USERPROFILE", ""}, {"HOME", "C:\\H"}}, "AppData\\Local"},
        LocalRootCase{"win_invalid_local", Flavour::Windows, {{"LOCALAPPDATA", "C:\\\xFF"}, {"HOME", "C:\\H"}}, "C:\\H\\AppData\\Local"},
        LocalRootCase{"win_nothing", Flavour::Windows, {}, "."},
        LocalRootCase{"posix_local", Flavour::Posix, {{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/l"},
        LocalRootCase{"posix_profile", Flavour::Posix, {{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/AppData/Local"},
        LocalRootCase{"posix_xdg", Flavour::Posix, {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s"},
        LocalRootCase{"posix_home", Flavour::Posix, {{"LOCALAPPDATA", " "}, {"HOME", "/h"}}, "/h/.local/state"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClientCase {
  const char* name;
  Flavour flavour;
  std::optional<std::string> root;
  std::optional<std::string> profile;
  const char* expected;
};

class ClientConfig : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientConfig, PicksTheInstallOrTheLocalFolder) {
  const auto& c = GetParam();
  // Folders that exist: <root>/DED_Uvodud under both flavours' "X2" roots.
  auto is_dir = [](const std::string& p) { return p == "D:\\Games\\X2\\DED_Uvodud" || p == "/games/x2/DED_Uvodud"; };
  const char* local = c.flavour == Flavour::Windows ? "C:\\Local" : "/local";
  EXPECT_EQ(launcher::paths::client_config_dir(c.flavour, local, c.root, c.profile, is_dir), c.expected);
}

// "Editor" with a root gives the install's ProjectBundle folder, with the root trimmed first; the
// match is case-sensitive, so "editor" falls back to the local folder. D:\Games\X2 holds
// DED_Uvodud: Development uses that folder inside the install, whereas Shipping only takes its
// name for the folder under the local root. In the other local rows the name is Orvalinde.
INSTANTIATE_TEST_SUITE_P(
    Launcher, ClientConfig,
    ::testing::Values(
        ClientCase{"win_editor", Flavour::Windows, "  D:\\Games\\X  ", "Editor", "D:\\Games\\X\\ProjectBundle\\Saved\\Config"},
        ClientCase{"win_editor_no_root", Flavour::Windows, std::nullopt, "Editor", "C:\\Local\\Orvalinde\\Saved\\Config"},
        ClientCase{"win_editor_lower", Flavour::Windows, "D:\\Games\\X", "editor", "C:\\Local\\Orvalinde\\Saved\\Config"},
        ClientCase{"win_development", Flavour::Windows, "D:\\Games\\X2", "Development", "D:\\Games\\X2\\DED_Uvodud\\Saved\\Config"},
        ClientCase{"win_other_ded", Flavour::Windows, "D:\\Games\\X2", "Shipping", "C:\\Local\\DED_Uvodud\\Saved\\Config"},
        ClientCase{"win_blank_root", Flavour::Windows, "  ", "Editor", "C:\\Local\\Orvalinde\\Saved\\Config"},
        ClientCase{"posix_editor", Flavour::Posix, " /games/x ", "Editor", "/games/x/ProjectBundle/Saved/Config"},
        ClientCase{"posix_other_ded", Flavour::Posix, "/games/x2", std::nullopt, "/local/DED_Uvodud/Saved/Config"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
