/*
 * Checks the one-time import of the sign-in token and preferences from the previous launcher's
 * LevelDB web storage. The tests write real databases into the profile folders the import looks
 * at, then drive the reader, its snapshot copy, the preference step and the sign-in marker.
 * Reading goes through a temporary snapshot in the config folder, which must be gone afterwards
 * whether the read succeeds or fails. Preferences end in the settings file with a flag that stops
 * a second import, while the token has its own marker file for the same purpose.
 */
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/core/legacy_storage/import.hpp"
#include "launcher/core/legacy_storage/profile.hpp"
#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/core/tests/support/core_test_support.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = launcher::legacy_storage;
using nlohmann::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A stored string starts with a byte for its encoding: 1 means one byte per character, so
// "caf\xE9" must come back as UTF-8 with two bytes for the last letter.
std::string latin1(std::string_view text) { return "\x01" + std::string(text); }
// Leading byte 0 means UTF-16 with the low byte first: "d" becomes 00 64 00. A character beyond 16
// bits takes two units, here four bytes.
std::string utf16(std::u16string_view text) {
  std::string out(1, '\0');
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}
// Key layout: "_", the origin, a zero byte, then the name in either encoding. The zero is built by
// count because a plain literal would end at it.
std::string key(std::string_view origin, const std::string& encoded_name) {
  return "_" + std::string(origin) + std::string(1, '\0') + encoded_name;
}

// Writes a web-storage database the way the previous launcher's shell did.
void write_storage(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(folder);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  // The ASSERT macros return from the function, which is why this helper has to be void.
  ASSERT_TRUE(leveldb::DB::Open(options, folder.string(), &db).ok());
  for (const auto& [k, v] : entries) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), k, v).ok());
  // Closes the database and gives up its lock; with it still open, the import would find the
  // profile locked.
  delete db;
}

class LegacyImport : public ::testing::Test {
 protected:
  TempDir dir{"orv-legacy"};
  fs::path local = dir / "local";
  fs::path roaming = dir / "roaming";
  launcher::Environment env =
      launcher_test::environment_of({{"LOCALAPPDATA", local.string()}, {"APPDATA", roaming.string()}}, dir.path());
  fs::path settings_file = local / "ProjectOrvalinde" / "Config" / "OrvalindeLauncherSettings.json";
  // The first candidate. When it exists it decides the outcome, whatever the other folders hold.
  fs::path primary = roaming / "projectorvalinde" / "Local Storage" / "leveldb";

  // Counts leftover copies by their name prefix, adding 0 or 1 for each entry. The config folder
  // must exist already, as the iterator throws otherwise.
  std::size_t snapshot_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(launcher::paths::config_dir(env))) {
      n += e.path().filename().string().starts_with(ls::kSnapshotPrefix);
    }
    return n;
  }
  json settings_on_disk() { return json::parse(read_file(settings_file)); }
};

// Without a profile the preference step succeeds but sets no flag, so a profile that turns up
// later can still be imported.
TEST_F(LegacyImport, NoProfileLeavesTheImportPendingAndWritesNothing) {
  EXPECT_EQ(ls::get_legacy_oauth_migration(env).value(), (json{{"kind", "pending"}, {"token", nullptr}}));
  launcher::paths::SettingsStore store(env);
  ASSERT_TRUE(ls::migrate_preferences(store));
  EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(LegacyImport, ReadsBothOriginsAndBothEncodings) {
  // Mixes both encodings in names and in values. The entries that must be skipped hold a leading
  // byte 7, which would fail the read if they were decoded.
  write_storage(primary, {
                             {key("app://-", latin1("orvalinde.oauth.token")), utf16(u"tok\U0001F600en")},
                             {key("file://", utf16(u"orvalinde-language")), latin1("de")},
                             {key("app://-", utf16(u"launcher_settings")), latin1("caf\xE9")},
                             {key("file://", latin1("settings-launcher")), latin1("file")},
                             {key("app://-", latin1("settings-launcher")), "\x01"},
                             // Not read: other origins, no prefix, token of the fallback origin.
                             {key("https://x", latin1("orvalinde-language")), "\x07garbage"},
                             {"orvalinde-language", "\x07garbage"},
                             {key("file://", latin1("orvalinde.oauth.token")), latin1("other")},
                         });
  auto values = ls::read_legacy_profile(env);
  ASSERT_TRUE(values) << values.error();
  ASSERT_TRUE(values->has_value());
  const auto& v = **values;
  // The literal is split before "en" because "e" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(v.oauth_token, "tok\xF0\x9F\x98\x80""en");
  EXPECT_EQ(v.language, "de");
  EXPECT_EQ(v.launcher_settings, "caf\xC3\xA9");
  EXPECT_EQ(v.settings_launcher, "");  // the primary origin wins, even when empty
  EXPECT_EQ(snapshot_folders(), 0u);
  // Reading the token does not finish the migration: the state stays pending until the marker is
  // written.
  EXPECT_EQ(ls::get_legacy_oauth_migration(env).value(),
            (json{{"kind", "pending"}, {"token", "tok\xF0\x9F\x98\x80""en"}}));
}

TEST_F(LegacyImport, TheFallbackOriginNeverGivesTheToken) {
  write_storage(primary, {{key("file://", latin1("orvalinde.oauth.token")), latin1("secret")}});
  EXPECT_EQ(ls::get_legacy_oauth_migration(env).value(), (json{{"kind", "pending"}, {"token", nullptr}}));
}

TEST_F(LegacyImport, InvalidValuesOfKnownNamesFailTheRead) {
  // In turn: no encoding byte, an unknown one, UTF-16 with an odd number of bytes, and a lone high
  // surrogate D800. The lengths are given because the text contains zero bytes.
  for (const std::string& value : {std::string(), std::string("\x02x"), std::string("\0abc", 4),
                                   std::string("\0\x00\xD8", 3)}) {
    // Starts each value from a fresh database; the folder is made again by `write_storage`.
    fs::remove_all(primary);
    write_storage(primary, {{key("app://-", latin1("orvalinde-language")), value}});
    EXPECT_EQ(ls::read_legacy_profile(env).error(), "legacy_storage_invalid_value");
    EXPECT_EQ(snapshot_folders(), 0u);
  }
}

TEST_F(LegacyImport, CandidatesAreChosenInOrder) {
  const auto second = roaming / "Orvalinde Launcher" / "Local Storage" / "leveldb";
  const auto sixth = local / "ProjectOrvalinde" / "Local Storage" / "leveldb";
  write_storage(second, {{key("app://-", latin1("orvalinde-language")), latin1("fr")}});
  write_storage(sixth, {{key("app://-", latin1("orvalinde-language")), latin1("it")}});
  // Two later candidates without the primary one are ambiguous, and none is picked. Once the
  // primary exists, its "de" wins without an error.
  EXPECT_EQ(ls::read_legacy_profile(env).error(), "legacy_storage_ambiguous_profile");
  write_storage(primary, {{key("app://-", latin1("orvalinde-language")), latin1("de")}});
  EXPECT_EQ((*ls::read_legacy_profile(env))->language, "de");

  // Without APPDATA the roaming candidates are the local ones: one folder.
  auto no_roaming = launcher_test::environment_of({{"LOCALAPPDATA", local.string()}}, dir.path());
  EXPECT_EQ((*ls::read_legacy_profile(no_roaming).value()).language, "it");

  fs::remove_all(primary);
  // A file in the place of the primary folder is an error; the search does not go on to the other
  // candidates.
  write_file(primary, "not a folder");
  EXPECT_EQ(ls::read_legacy_profile(env).error(), "legacy_storage_invalid_profile");
}

// The database is held open by a second process because LevelDB's file lock on POSIX belongs to a
// process, and the holder must not be the reader. One pipe tells the parent that the database is
// open, the other keeps the child waiting until the parent has checked.
TEST_F(LegacyImport, ARunningPreviousLauncherMakesTheReadFailWithoutASnapshot) {
  write_storage(primary, {{key("app://-", latin1("orvalinde-language")), latin1("de")}});
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    leveldb::DB* db = nullptr;
    leveldb::Options options;
    const bool opened = leveldb::DB::Open(options, primary.string(), &db).ok();
    char c = opened ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    // Closes the database before `_exit`, which ends the child without running the destructors it
    // inherited; otherwise it would delete the parent's temporary folder.
    delete db;
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(ls::read_legacy_profile(env).error(), "legacy_storage_profile_locked_or_unreadable");
  EXPECT_EQ(snapshot_folders(), 0u);
  (void)!::write(go[1], &c, 1);
  // Waits for the child's end, so the lock is certainly free when the profile is read again.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ((*ls::read_legacy_profile(env))->language, "de");

  // A database without its LOCK file is refused with the same code, not read unlocked.
  fs::remove(primary / "LOCK");
  EXPECT_EQ(ls::read_legacy_profile(env).error(), "legacy_storage_profile_locked_or_unreadable");
}

TEST_F(LegacyImport, SnapshotCopiesOnlyFilesIntoAnOwnerOnlyFolderAndClearsStaleOnes) {
  write_storage(primary, {{key("app://-", latin1("orvalinde-language")), latin1("de")}});
  // A second lock file in small letters, beside LevelDB's own LOCK; neither spelling may be
  // copied.
  write_file(primary / "lock", "x");
  fs::create_directories(primary / "sub");
  fs::create_symlink(primary / "lock", primary / "link");
  const auto config = launcher::paths::config_dir(env);
  // Stands for a copy left by an interrupted run. `take_snapshot` must remove it, so the count
  // below is 1 and not 2.
  write_file(config / (std::string(ls::kSnapshotPrefix) + "stale") / "000003.log", "old token");
  auto snapshot = ls::take_snapshot(primary, config);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot_folders(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(snapshot->c_str(), &st), 0);
  // The copy can contain the sign-in token, so only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*snapshot)) names.push_back(e.path().filename().string());
  // Without this check the loop would also pass on an empty snapshot.
  EXPECT_FALSE(names.empty());
  for (const auto& n : names) {
    EXPECT_NE(n, "lock");
    EXPECT_NE(n, "LOCK");
    EXPECT_NE(n, "sub");
    EXPECT_NE(n, "link");
  }
}

struct PreferenceCase {
  const char* name;
  std::optional<std::string> settings;  // the settings file before
  std::optional<std::string> launcher_settings;
  std::optional<std::string> settings_launcher;
  std::optional<std::string> language;
  json expected_changes;  // members of the file afterwards
};

// Takes only the parameter interface besides the fixture; `TestWithParam` would bring in a second
// `Test` base.
class LegacyPreferences : public LegacyImport, public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(LegacyPreferences, ImportsAutoLoginAndLanguageOnce) {
  const auto& c = GetParam();
  if (c.settings) write_file(settings_file, *c.settings);
  std::vector<std::pair<std::string, std::string>> entries;
  // The two settings slots are put under different origins, so the cases also cover the fallback
  // origin.
  if (c.launcher_settings) entries.emplace_back(key("app://-", latin1("launcher_settings")), latin1(*c.launcher_settings));
  if (c.settings_launcher) entries.emplace_back(key("file://", latin1("settings-launcher")), latin1(*c.settings_launcher));
  if (c.language) entries.emplace_back(key("app://-", latin1("orvalinde-language")), latin1(*c.language));
  write_storage(primary, entries);
  launcher::paths::SettingsStore store(env);
  auto r = ls::migrate_preferences(store);
  ASSERT_TRUE(r) << r.error();
  // The file is expected to hold the full defaults plus the flag. A file that existed before, even
  // "{}", counts as a completed first launch; a newly made one does not. The case's own members
  // come last and override both.
  auto expected = launcher::paths::default_settings();
  expected["hasCompletedFirstLaunch"] = true;
  expected["legacyLauncherPrefsMigrated"] = true;
  if (!c.settings) expected["hasCompletedFirstLaunch"] = false;
  expected.update(c.expected_changes);
  EXPECT_EQ(settings_on_disk(), expected);
}

// A member already in the settings file wins, even when it is null. The text "yes" is not taken as
// a boolean, so the value comes from another member. Likewise the flag counts only as the boolean
// true: with the text "true" the import still runs and the flag is rewritten.
INSTANTIATE_TEST_SUITE_P(
    Launcher, LegacyPreferences,
    ::testing::Values(
        PreferenceCase{"v2_value", std::nullopt, R"({"auto_login_v2": false})", std::nullopt, std::nullopt,
                       {{"autoLogin", false}}},
        PreferenceCase{"kept_auto_login", R"({"autoLogin": false})", R"({"auto_login_v2": true})", std::nullopt,
                       std::nullopt, {{"autoLogin", false}}},
        PreferenceCase{"null_blocks", R"({"autoLogin": null})", R"({"auto_login": false})", std::nullopt, std::nullopt,
                       {{"autoLogin", nullptr}}},
        PreferenceCase{"first_slot_skipped", std::nullopt, R"({"auto_login_v2": "yes", "auto_login": false})",
                       R"({"auto_login": false})", std::nullopt, {{"autoLogin", false}}},
        PreferenceCase{"second_slot", "{}", "not json", R"({"auto_login": false})", std::nullopt,
                       {{"autoLogin", false}}},
        PreferenceCase{"string_migrated_flag", R"({"legacyLauncherPrefsMigrated": "true"})", std::nullopt,
                       std::nullopt, "pt-BR", {{"launcherLanguage", "pt-BR"}}},
        PreferenceCase{"language_script", std::nullopt, std::nullopt, std::nullopt, "zh-hant",
                       {{"launcherLanguage", "zh-hant"}}},
        PreferenceCase{"language_kept", R"({"launcherLanguage": "en"})", std::nullopt, std::nullopt, "de",
                       {{"launcherLanguage", "en"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted elsewhere are forms such as "de", "pt-BR" and "zh-hant". Other codes do not fail the
// import; the default "en" stays.
TEST_F(LegacyImport, LanguageCodesOutsideTheFormsAreIgnored) {
  for (const char* code : {"DE", "de_DE", "german", "zh-Hant-TW", "d", "de-", "de-1A"}) {
    SCOPED_TRACE(code);
    // Removes the settings file of the previous round as well, whose flag would otherwise stop the
    // import.
    fs::remove_all(local);
    fs::remove_all(primary);
    write_storage(primary, {{key("app://-", latin1("orvalinde-language")), latin1(code)}});
    launcher::paths::SettingsStore store(env);
    ASSERT_TRUE(ls::migrate_preferences(store));
    EXPECT_EQ(settings_on_disk()["launcherLanguage"], "en");
  }
}

TEST_F(LegacyImport, MigratedSettingsAreNotReadAgainAndInvalidOnesFailTheStep) {
  write_storage(primary, {{key("app://-", latin1("launcher_settings")), latin1(R"({"auto_login": false})")}});
  write_file(settings_file, R"({"legacyLauncherPrefsMigrated": true})");
  launcher::paths::SettingsStore store(env);
  ASSERT_TRUE(ls::migrate_preferences(store));
  // Compared byte for byte: a migrated file is not even filled up with the missing defaults.
  EXPECT_EQ(read_file(settings_file), R"({"legacyLauncherPrefsMigrated": true})");

  write_file(settings_file, "{not json");
  EXPECT_EQ(ls::migrate_preferences(store).error(), "legacy_preferences_invalid_settings");
  write_file(settings_file, "[]");
  EXPECT_EQ(ls::migrate_preferences(store).error(), "legacy_preferences_invalid_settings");
  // Not valid UTF-8, which has its own code, unlike text that is not JSON or not an object.
  write_file(settings_file, "{\"a\": \"\xFF\"}");
  EXPECT_EQ(ls::migrate_preferences(store).error(), "legacy_preferences_unreadable_settings");

  // The set-up step logs the code and fails the verification run.
  write_file(settings_file, "{not json");
  launcher::desktop_log::DesktopLog log(
      env, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(3)); }, [](std::string_view) {});
  launcher::migration::Verification normal;
  // Returns true although the import failed: in a normal run the failure is only logged, and
  // start-up can go on.
  EXPECT_TRUE(ls::run_preference_import(store, log, normal));
  EXPECT_EQ(read_file(local / "ProjectOrvalinde" / "Logs" / "Orvalinde Launcher.log"),
            "[3] [legacy-migration] preference migration failed: legacy_preferences_invalid_settings\n");
  // The broken file is left as it was, not replaced by defaults.
  EXPECT_EQ(read_file(settings_file), "{not json");
}

TEST_F(LegacyImport, OAuthMarkerIsWrittenOnceAndValidatedStrictly) {
  const auto marker = ls::oauth_marker_path(env);
  EXPECT_EQ(marker, local / "ProjectOrvalinde" / "Config" / "LauncherOAuthMigration.json");
  launcher::migration::Verification normal;
  // Success is a JSON null.
  ASSERT_EQ(ls::complete_legacy_oauth_migration(env, normal).value(), nullptr);
  EXPECT_EQ(read_file(marker), R"({"version":1,"completed":true})");
  EXPECT_EQ(read_file(marker).size(), 30u);
  EXPECT_EQ(ls::get_legacy_oauth_migration(env).value(), (json{{"kind", "completed"}}));

  struct MarkerCase {
    const char* content;
    bool valid;
  };
  // Member order and blanks do not matter, but the content does: 1.0 is not the integer 1, and an
  // extra member or an empty file is invalid.
  for (const auto& c : {MarkerCase{" { \"completed\" : true ,\n \"version\" : 1 } ", true},
                        MarkerCase{R"({"version":1.0,"completed":true})", false},
                        MarkerCase{R"({"version":1,"completed":true,"x":0})", false},
                        MarkerCase{R"({"version":1,"completed":false})", false},
                        MarkerCase{"", false}}) {
    SCOPED_TRACE(c.content);
    write_file(marker, c.content);
    auto state = ls::read_oauth_marker(marker);
    if (c.valid) {
      EXPECT_EQ(state.value(), ls::MarkerState::Valid);
      // Completing again succeeds. The odd spacing would be lost if the marker were written anew.
      ASSERT_TRUE(ls::complete_legacy_oauth_migration(env, normal));
      EXPECT_EQ(read_file(marker), c.content);  // nothing written
    } else {
      EXPECT_EQ(state.error(), "legacy_oauth_invalid_marker");
      // An invalid marker is reported and not treated as missing, so completion fails too.
      EXPECT_EQ(ls::complete_legacy_oauth_migration(env, normal).error(), "legacy_oauth_invalid_marker");
    }
  }
}

TEST_F(LegacyImport, MarkerFolderThatCannotBeMadeFailsWithoutLeftovers) {
  fs::create_directories(local);
  // A file with the name of the needed parent folder makes creating the config folder fail, even
  // for root.
  write_file(local / "ProjectOrvalinde", "a file where the folder belongs");
  launcher::migration::Verification normal;
  EXPECT_EQ(ls::complete_legacy_oauth_migration(env, normal).error(), "legacy_oauth_marker_write_failed");
  EXPECT_EQ(read_file(local / "ProjectOrvalinde"), "a file where the folder belongs");
  // One entry means that no temporary file was left beside the blocking one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(local)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
