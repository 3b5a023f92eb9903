/*
 * Checks the rules that turn a requested folder into an install folder or refuse it with an error
 * code. The Windows rules run on a folder tree held in memory, so they need no Windows machine;
 * the Linux rules run on real temporary folders through the command functions. Both give JSON that
 * is compared whole with `ok` or `refused`. A request is taken as it stands, moved to a subfolder
 * for the game, or refused, depending on protected places, on what the folder holds, on the
 * launcher's own folder and on the distribution.
 */
#include "launcher/core/install_policy/install_policy.hpp"

#include <gtest/gtest.h>

#include "launcher/core/tests/support/core_test_support.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ip = launcher::install_policy;
using launcher::distribution::Distribution;
using nlohmann::json;
using platform::paths::Flavour;

// `adjusted` is true when the game goes into another folder than the requested one, as when
// D:\Stuff becomes D:\Stuff\my-game.
json ok(const std::string& path, bool adjusted) {
  return json{{"ok", true}, {"resolvedPath", path}, {"adjustedToSlug", adjusted}};
}
json refused(const std::string& code) { return json{{"ok", false}, {"errorCode", code}}; }

// A Windows machine: a profile with files, a standalone launcher in C:\L,
// another launcher copy whose own game folder is named with "_".
launcher_test::MemoryTree windows_tree() {
  launcher_test::MemoryTree t;
  t.add_file("C:\\pagefile.sys");
  t.add_file("C:\\Users\\Bob\\ntuser.dat");
  t.add_file("C:\\Program Files\\Tool\\tool.exe");
  t.add_file("D:\\Stuff\\a.txt");
  t.add_file("D:\\Stuff2\\a.txt");
  // A file, not a folder, with the slug as its name: D:\Stuff2 is not empty, so the policy turns
  // to this path and finds it blocked.
  t.add_file("D:\\Stuff2\\my-game");
  t.add_file("D:\\afile");
  t.add_file("D:\\Games\\My_Game\\data.bin");
  // The marker in capitals: D:\Marked is accepted although it holds other files, so the name is
  // matched without regard to case.
  t.add_file("D:\\Marked\\ORVALINDE.OK");
  t.add_file("D:\\Marked\\data.bin");
  t.add_file("C:\\L\\Orvalinde Launcher.exe");
  t.add_file("C:\\L\\resources\\web-app\\index.html");
  t.add_file("C:\\L\\resources\\other\\f.bin");
  // Empty, unlike its neighbour `other`, so it can be taken as it stands although it lies inside
  // the launcher's folder.
  t.add_dir("C:\\L\\resources\\empty");
  t.add_file("C:\\L\\other\\f.bin");
  // An existing game folder spelled with "_". For the slug "my-game" it must be found again
  // instead of a new my-game folder being made beside it.
  t.add_file("C:\\L2\\resources\\my_game\\Orvalinde.ok");
  // The launcher's program name in capitals on another drive, which marks E:\Launcher as a
  // launcher folder although it is not the running one.
  t.add_file("E:\\Launcher\\ORVALINDE LAUNCHER.EXE");
  t.add_file("E:\\Data\\x");
  return t;
}

struct WinCase {
  const char* name;
  std::string requested;
  std::string slug;
  json expected;
  Distribution distribution = Distribution::Standalone;
  // Folder of the running launcher; nullopt stands for an unknown one, and then C:\L\other is
  // treated like an ordinary folder with files.
  std::optional<std::string> launcher = "C:\\L";
};

class WindowsPolicy : public ::testing::TestWithParam<WinCase> {};

// Runs the whole decision for one request. The profile variables and the folder list from the
// callback feed the protected directories, so cases such as "onedrive_variable" and "known_folder"
// depend on the values set here.
TEST_P(WindowsPolicy, ResolvesOrRefuses) {
  const auto& c = GetParam();
  const auto tree = windows_tree();
  const auto env = launcher_test::env_of({{"USERPROFILE", "C:\\Users\\Bob"}, {"PUBLIC", "C:\\Users\\Public"},
                                          {"OneDrive", "C:\\Users\\Bob\\Cloud"}});
  // F:\MyDocs comes from the callback and not from a variable; the request f:\mydocs\g shows that
  // the comparison ignores case and covers subfolders.
  ip::PolicyContext ctx{Flavour::Windows, tree,
                        ip::protected_directories(Flavour::Windows, env,
                                                  [] { return std::vector<std::string>{"F:\\MyDocs", "relative", "G:\\"}; }),
                        c.launcher, "orvalinde launcher.exe"};
  EXPECT_EQ(ip::resolve_install_directory(ctx, c.distribution, c.requested, c.slug).to_json(), c.expected);
}

// Several cases fix the order of the checks. With a blank slug, a Veyra request inside the
// launcher's folder is still refused for its place, not for the slug. A drive root is moved to a
// subfolder, but the slug "." would stay at the root and is refused. A name counts as OneDrive
// when a blank or bracket follows, so "OneDrive - Work" is refused and "OneDriveBackup" is not.
// For Veyra the resolved folder is tested too: E:\Launcher would lead to its own resources folder.
INSTANTIATE_TEST_SUITE_P(
    Launcher, WindowsPolicy,
    ::testing::Values(
        WinCase{"blank_slug", "D:\\Games\\New", "  ", refused("invalid_request")},
        WinCase{"blank_slug_veyra_inside", "C:\\L\\x", " ", refused("launcher_directory_not_allowed"), Distribution::Veyra},
        WinCase{"empty", "", "my-game", refused("empty_path")},
        WinCase{"blanks", "   ", "my-game", refused("empty_path")},
        WinCase{"relative", "games", "my-game", refused("path_not_absolute")},
        WinCase{"rooted_no_drive", "\\games", "my-game", refused("path_not_absolute")},
        WinCase{"drive_relative", "C:games", "my-game", refused("path_not_absolute")},
        WinCase{"drive_root", "C:\\", "my-game", ok("C:\\my-game", true)},
        WinCase{"drive_root_dot_slug", "C:\\", ".", refused("filesystem_root_not_allowed")},
        WinCase{"parent_segment", "D:\\Games\\..\\X", "my-game", refused("path_contains_parent_segment")},
        WinCase{"dot_segment_kept", "D:\\Games\\.\\X", "my-game", ok("D:\\Games\\.\\X", false)},
        WinCase{"windows", "C:\\Windows\\Games", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"system32", "C:\\System32\\X", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"recycle_bin", "D:\\$Recycle.Bin\\X", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"program_data", "C:\\ProgramData\\X", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"users", "C:\\Users", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"perflogs", "C:\\PerfLogs", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"below_profile", "C:\\Users\\Bob\\Games", "my-game", ok("C:\\Users\\Bob\\Games", false)},
        WinCase{"profile_with_files", "C:\\Users\\Bob", "my-game", ok("C:\\Users\\Bob\\my-game", true)},
        WinCase{"program_files", "C:\\Program Files", "my-game", ok("C:\\Program Files\\my-game", true)},
        WinCase{"program_files_x86", "C:\\Program Files (x86)\\", "my-game", ok("C:\\Program Files (x86)\\my-game", true)},
        WinCase{"onedrive_work", "E:\\OneDrive - Work\\Games", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"onedrive_paren", "E:\\Data\\OneDrive(old)", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"onedrive_backup", "E:\\OneDriveBackup", "my-game", ok("E:\\OneDriveBackup", false)},
        WinCase{"onedrive_variable", "C:\\Users\\Bob\\Cloud\\G", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"documents_profile", "c:/users/BOB/documents/Games/", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"public_desktop", "C:\\Users\\Public\\Desktop", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"known_folder", "f:\\mydocs\\g", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"non_empty_adjusted", "D:\\Stuff", "my-game", ok("D:\\Stuff\\my-game", true)},
        WinCase{"own_folder_accepted", "D:\\Games\\My_Game", "my-game", ok("D:\\Games\\My_Game", false)},
        WinCase{"marked_accepted", "D:\\Marked", "my-game", ok("D:\\Marked", false)},
        WinCase{"fallback_is_file", "D:\\Stuff2", "my-game", refused("fallback_not_directory")},
        WinCase{"file_chosen", "D:\\afile", "my-game", refused("path_not_directory")},
        WinCase{"launcher_dir", "C:\\L", "my-game", ok("C:\\L\\resources\\my-game", true)},
        WinCase{"launcher_resources", "C:\\L\\resources", "my-game", ok("C:\\L\\resources\\my-game", true)},
        WinCase{"launcher_slug_folder", "C:\\L\\my-game", "my-game", ok("C:\\L\\resources\\my-game", true)},
        WinCase{"launcher_own_variant", "C:\\L2", "my-game", ok("C:\\L2\\resources\\my_game", true),
                Distribution::Standalone, "C:\\L2"},
        WinCase{"launcher_other", "C:\\L\\other", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"launcher_reserved", "C:\\L\\resources\\web-app", "my-game", refused("protected_directory_not_allowed")},
        WinCase{"launcher_resources_other", "C:\\L\\resources\\other", "my-game",
                refused("fallback_non_empty_without_markers")},
        WinCase{"launcher_resources_empty", "C:\\L\\resources\\empty", "my-game", ok("C:\\L\\resources\\empty", false)},
        WinCase{"launcher_own_folder", "C:\\L\\resources\\My-Game", "my-game", ok("C:\\L\\resources\\My-Game", false)},
        WinCase{"other_launcher_copy", "E:\\Launcher", "my-game", ok("E:\\Launcher\\resources\\my-game", true)},
        WinCase{"launcher_unknown", "C:\\L\\other", "my-game", ok("C:\\L\\other\\my-game", true),
                Distribution::Standalone, std::nullopt},
        WinCase{"veyra_inside", "C:\\L\\resources\\x", "my-game", refused("launcher_directory_not_allowed"),
                Distribution::Veyra},
        WinCase{"veyra_resolved_inside", "E:\\Launcher", "my-game", refused("launcher_directory_not_allowed"),
                Distribution::Veyra, "E:\\Launcher"},
        WinCase{"veyra_outside", "D:\\Stuff", "my-game", ok("D:\\Stuff\\my-game", true), Distribution::Veyra}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallPolicy, SlugVariantsAndDefaultFolders) {
  // Blanks are trimmed and letters lowered before the "_" spelling is added; a slug without "-"
  // gives a single entry, not the same one twice.
  EXPECT_EQ(ip::slug_variants(" My-Game "), (std::vector<std::string>{"my-game", "my_game"}));
  EXPECT_EQ(ip::slug_variants("game"), (std::vector<std::string>{"game"}));
  EXPECT_EQ(ip::default_install_directory(Flavour::Windows, Distribution::Standalone, "C:\\L", "C:\\Local", "my-game"),
            "C:\\L\\resources\\my-game");
  // Veyra's default lies outside the launcher's folder, in keeping with the refusal of folders
  // inside it.
  EXPECT_EQ(ip::default_install_directory(Flavour::Windows, Distribution::Veyra, "C:\\L", "C:\\Local", "my-game"),
            "C:\\Local\\Orvalinde\\my-game");
  // The default path takes the slug as given: the leading blank in " g" stays, unlike in
  // `slug_variants`.
  EXPECT_EQ(ip::default_install_directory(Flavour::Posix, Distribution::Standalone, "/opt/l", "/h/.local/state", " g"),
            "/opt/l/resources/ g");
}

// The Linux rules on real folders.
class PosixPolicy : public ::testing::Test {
 protected:
  testing_support::TempDir dir{"orv-policy"};
  std::string root = dir.path().string();
  // Uses `root`, which in turn is made from `dir`, so the three members must keep this order.
  launcher::Environment env = launcher_test::environment_of({{"HOME", root + "/home"}, {"LOCALAPPDATA", root + "/local"}},
                                                            dir / "launcher");

  void SetUp() override {
    testing_support::write_file(dir / "stuff" / "a.txt", "x");
    testing_support::write_file(dir / "marked" / "Orvalinde.OK", "{}");
    testing_support::write_file(dir / "marked" / "data", "x");
    testing_support::write_file(dir / "afile", "x");
    // Two spellings of the program name, here and in `copy`, must both mark a launcher folder,
    // although file names on Linux differ by case.
    testing_support::write_file(dir / "launcher" / "orvalinde launcher", "elf");
    testing_support::write_file(dir / "launcher" / "other" / "x", "x");
    testing_support::write_file(dir / "copy" / "Orvalinde Launcher", "elf");
    fs::create_directories(dir / "empty");
    // Points to a real folder with content, so a refusal of the link comes from the link itself.
    fs::create_directory_symlink(dir / "stuff", dir / "link");
  }

  // Fixes the slug to "my-game" and reads `env` at the time of the call, so a test may replace the
  // environment first.
  json resolve(const std::string& requested, Distribution d = Distribution::Standalone) {
    return ip::resolve_install_directory_command(env, d, requested, "my-game");
  }
};

TEST_F(PosixPolicy, ResolvesOnRealFolders) {
  EXPECT_EQ(resolve(root + "/stuff"), ok(root + "/stuff/my-game", true));
  // The trailing slash is dropped before the slug is added, so the result has no double slash.
  EXPECT_EQ(resolve(root + "/stuff/"), ok(root + "/stuff/my-game", true));
  EXPECT_EQ(resolve(root + "/marked"), ok(root + "/marked", false));
  EXPECT_EQ(resolve(root + "/empty"), ok(root + "/empty", false));
  EXPECT_EQ(resolve(root + "/afile"), refused("path_not_directory"));
  // The link is not followed: its target `stuff` would have been adjusted and accepted.
  EXPECT_EQ(resolve(root + "/link"), refused("path_not_directory"));
  EXPECT_EQ(resolve(root + "/launcher"), ok(root + "/launcher/resources/my-game", true));
  EXPECT_EQ(resolve(root + "/launcher/other"), refused("protected_directory_not_allowed"));
  EXPECT_EQ(resolve(root + "/copy"), ok(root + "/copy/resources/my-game", true));
  EXPECT_EQ(resolve(root + "/launcher/resources/x", Distribution::Veyra), refused("launcher_directory_not_allowed"));
  EXPECT_EQ(resolve(root + "/home/Documents/g"), refused("protected_directory_not_allowed"));
  // Does not exist yet. A missing folder is accepted as it stands, and so is an empty one.
  EXPECT_EQ(resolve(root + "/home/Games"), ok(root + "/home/Games", false));
}

TEST_F(PosixPolicy, SystemFoldersAndContainers) {
  EXPECT_EQ(resolve("/usr/local/games"), refused("protected_directory_not_allowed"));
  EXPECT_EQ(resolve("/var/x"), refused("protected_directory_not_allowed"));
  // Folders that hold other users' homes or mounted drives are refused themselves, with or without
  // a trailing slash.
  EXPECT_EQ(resolve("/home"), refused("protected_directory_not_allowed"));
  EXPECT_EQ(resolve("/media/"), refused("protected_directory_not_allowed"));
  EXPECT_EQ(resolve("relative/x"), refused("path_not_absolute"));
  EXPECT_EQ(resolve(root + "/OneDrive-x/g"), refused("protected_directory_not_allowed"));
  // Depends on the machine: an existing /opt/my-game could change the answer, so the result is
  // compared only when there is none. Unlike /usr and /var, /opt leads to a subfolder.
  const auto opt = resolve("/opt");
  if (!fs::exists("/opt/my-game")) EXPECT_EQ(opt, ok("/opt/my-game", true));
}

TEST_F(PosixPolicy, XdgUserFoldersAreProtected) {
  testing_support::write_file(dir / "home" / ".config" / "user-dirs.dirs",
                              "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"/srv/music\"\n");
  // Replaces the fixture's environment. Protected folders now come from two sources, the
  // user-dirs.dirs file below HOME, with $HOME expanded, and the XDG_DESKTOP_DIR variable.
  env = launcher_test::environment_of({{"HOME", root + "/home"}, {"XDG_DESKTOP_DIR", root + "/desk"}}, dir / "launcher");
  EXPECT_EQ(resolve(root + "/home/Dokumente/g"), refused("protected_directory_not_allowed"));
  // Outside the home folder, and the request is the protected folder itself, not something below
  // it.
  EXPECT_EQ(resolve("/srv/music"), refused("protected_directory_not_allowed"));
  EXPECT_EQ(resolve(root + "/desk/x"), refused("protected_directory_not_allowed"));
  EXPECT_EQ(ip::get_default_install_directory_command(env, Distribution::Standalone, "my-game").value(),
            root + "/launcher/resources/my-game");
}

}  // namespace
