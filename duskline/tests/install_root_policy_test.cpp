// The install-root policy and the resolution of a requested root: the
// Windows form over an in-memory tree (keys compared as Windows does, so
// letter case does not matter), and the host form over real folders.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/operations/install_root_policy/async.hpp"
#include "duskline/operations/install_root_policy/policy.hpp"
#include "duskline/operations/install_root_policy/resolution.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "platform/paths/path_grammar.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace irp = duskline::operations::install_root_policy;
namespace pp = platform::paths;
using duskline::errors::AgentResult;
using platform::EntryKind;
using pp::Flavour;

// Folders, files and links named by Windows paths.
class WindowsTree final : public platform::FileSystem {
 public:
  WindowsTree& folder(std::string_view path) { return add(path, EntryKind::Directory); }
  WindowsTree& file(std::string_view path) { return add(path, EntryKind::File); }
  WindowsTree& link(std::string_view path) { return add(path, EntryKind::Symlink); }
  // The key is dereferenced unchecked, so the tree may be asked only about paths that have a
  // location key, here and in the other helpers.
  bool has(std::string_view path) const { return nodes_.contains(*pp::location_key(Flavour::Windows, path)); }
  // Listings of `path` fail with EIO at their entry of that index.
  WindowsTree& failing_entry(std::string_view path, std::size_t index) {
    failing_[*pp::location_key(Flavour::Windows, path)] = index;
    return *this;
  }

  // Links are reported as links and not followed, so a policy that needs a folder can tell the two
  // apart. An unknown path is ENOENT, as on a real file system.
  platform::IoResult<platform::EntryStatus> symlink_status(const std::filesystem::path& path) override {
    auto it = nodes_.find(key(path));
    if (it == nodes_.end()) return std::unexpected(runtime::IoError::from_errno(ENOENT));
    return platform::EntryStatus{it->second.kind};
  }
  platform::IoResult<std::unique_ptr<platform::DirectoryListing>> list_directory(const std::filesystem::path& path) override {
    const auto k = key(path);
    auto it = nodes_.find(k);
    if (it == nodes_.end()) return std::unexpected(runtime::IoError::from_errno(ENOENT));
    if (it->second.kind != EntryKind::Directory) return std::unexpected(runtime::IoError::from_errno(ENOTDIR));
    auto listing = std::make_unique<Listing>();
    if (auto f = failing_.find(k); f != failing_.end()) listing->fail_at = f->second;
    // The tree is flat, so the children are found by going through the nodes and keeping those
    // whose next ancestor is this folder. The map is sorted by key, which makes the order of a
    // listing predictable; failing_entry relies on that.
    for (const auto& [child, node] : nodes_) {
      const auto parents = pp::self_and_ancestors(Flavour::Windows, child);
      // A drive or share root has no ancestor besides itself, so the size test comes before
      // parents[1] is read.
      if (parents.size() > 1 && parents[1] == k) listing->names.push_back(node.name);
    }
    return listing;
  }
  // Goes through folder(), so missing parents are made as well. Tests can then ask has() for a
  // folder that an accepted root was meant to create.
  platform::IoResult<void> create_directory(const std::filesystem::path& path) override {
    if (nodes_.contains(key(path))) return std::unexpected(runtime::IoError::from_errno(EEXIST));
    folder(path.string());
    return {};
  }
  // These answer ENOSYS, so a policy that began to use one of them would fail with an error
  // instead of quietly passing on made-up data.
  platform::IoResult<std::unique_ptr<platform::File>> open(const std::filesystem::path&, platform::OpenMode) override { return unsupported(); }
  platform::IoResult<void> remove_file(const std::filesystem::path&) override { return unsupported(); }
  platform::IoResult<void> remove_directory(const std::filesystem::path&) override { return unsupported(); }
  platform::IoResult<bool> may_modify_directory(const std::filesystem::path&) override { return unsupported(); }
  platform::IoResult<bool> may_write(const std::filesystem::path&) override { return unsupported(); }
  platform::IoResult<void> create_symlink(const std::string&, const std::filesystem::path&) override { return unsupported(); }
  platform::IoResult<std::string> read_link(const std::filesystem::path&) override { return unsupported(); }
  platform::IoResult<void> set_mode(const std::filesystem::path&, std::uint32_t) override { return unsupported(); }
  platform::IoResult<void> set_modified_time(const std::filesystem::path&, std::int64_t) override { return unsupported(); }
  platform::IoResult<void> rename(const std::filesystem::path&, const std::filesystem::path&, bool) override { return unsupported(); }

 private:
  // The map key is the normalised location; the name keeps the spelling given by the test, and
  // listings hand out that spelling. A root without name components gets an empty name.
  struct Node {
    EntryKind kind;
    std::string name;
  };
  struct Listing final : platform::DirectoryListing {
    std::vector<std::string> names;
    std::size_t at = 0;
    std::optional<std::size_t> fail_at;
    std::expected<std::optional<platform::ListedEntry>, runtime::IoError> next() override {
      // An empty fail_at compares unequal to any position, so listings without a planned failure
      // pass by. The test stands before the end test, and the position does not move on a failure.
      if (at == fail_at) return std::unexpected(runtime::IoError::from_errno(EIO));
      if (at == names.size()) return std::nullopt;
      return platform::ListedEntry{names[at++], {}};
    }
  };
  static std::string key(const std::filesystem::path& path) { return *pp::location_key(Flavour::Windows, path.string()); }
  // One std::unexpected converts to the result type of whichever operation returns it.
  static std::unexpected<runtime::IoError> unsupported() { return std::unexpected(runtime::IoError::from_errno(ENOSYS)); }
  WindowsTree& add(std::string_view path, EntryKind kind) {
    // Folders above are made as needed, as a real tree has them.
    const auto chain = pp::self_and_ancestors(Flavour::Windows, path);
    // The chain runs from the path itself up to its root, so going through it backwards makes
    // parents before children. For C:\L\x the order is C:\, C:\L, C:\L\x.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const auto k = *pp::location_key(Flavour::Windows, *it);
      const auto names = pp::name_components(pp::parse_path(Flavour::Windows, *it));
      const bool self = it + 1 == chain.rend();
      // The named path is overwritten with the requested kind, whereas an ancestor is added only
      // if absent, so that a link or file placed earlier keeps its kind. The G:\Junction rows
      // depend on the kind that was set.
      if (self) nodes_[k] = Node{kind, names.empty() ? "" : std::string(names.back())};
      else if (!nodes_.contains(k)) nodes_[k] = Node{EntryKind::Directory, names.empty() ? "" : std::string(names.back())};
    }
    return *this;
  }
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::size_t> failing_;
};

irp::PolicyContext windows_context(WindowsTree& tree, std::map<std::string, std::string> env = {},
                                   std::vector<std::string> known = {}) {
  irp::PolicyContext ctx;
  ctx.flavour = Flavour::Windows;
  // The context keeps a plain pointer, so the tree must outlive it.
  ctx.fs = &tree;
  // The lambda owns its copy of the variables and may be called after this function has returned.
  // The name is turned into a std::string because this map's find() does not take a string_view.
  ctx.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  ctx.known_folders = [known = std::move(known)] { return known; };
  // Given in lower case while the trees spell the file "Orvalinde Launcher.EXE" and the like, so
  // the match has to ignore letter case.
  ctx.launcher_executables = {"orvalinde launcher.exe"};
  return ctx;
}

// "ok <root>", or the code and message of the refusal, or the error's chain.
template <class T>
std::string outcome(const AgentResult<T>& r) {
  if (r) {
    // The branches must be compile-time ones: the text member exists for the validated root alone,
    // and a string result is printed as it is.
    if constexpr (std::is_same_v<T, irp::ValidatedInstallRoot>) return "ok " + r->text;
    else if constexpr (std::is_same_v<T, std::string>) return "ok " + *r;
    else return "ok";
  }
  // A coded error anywhere in the chain wins over the plain text, so the tables compare the code a
  // client would see. The word "template" is needed because the type of r depends on T.
  if (const auto* coded = r.error().template find<duskline::errors::CodedError>())
    return std::string(duskline::errors::error_code_json_name(coded->code)) + " " + coded->message;
  return r.error().alternate();
}

const std::string kEmpty = "invalid_request install_root is empty";
const std::string kRelative = "invalid_request install_root must be an absolute path";
const std::string kParent = "invalid_request install_root must not contain '..' path segments";
const std::string kNotDir = "invalid_request install_root must reference a directory";
// Takes the message from the policy's own function, so the tables check which root is refused and
// with which code. The wording itself is pinned once, in the test that follows.
std::string forbidden(std::string_view root) {
  return "install_root_forbidden " + irp::forbidden_error(root).find<duskline::errors::CodedError>()->message;
}

TEST(InstallRootPolicy, RefusalMessageNamesTheRoot) {
  EXPECT_EQ(forbidden("C:\\Windows"),
            "install_root_forbidden install_root C:\\Windows is a protected Windows location or an invalid "
            "launcher-managed path; use a dedicated game folder such as C:\\Games\\Orvalinde or a valid launcher game "
            "directory under <Launcher>\\resources\\<game>, not the launcher root, the shared resources directory, or "
            "launcher-owned paths such as resources\\native");
}

TEST(InstallRootPolicy, WindowsFormChecks) {
  WindowsTree tree;
  // A file standing where a parent folder is needed, for the last row of the table.
  tree.file("C:\\Blocked");
  // The user folders come from the environment and from the known-folder list. Both also hold
  // entries that are not absolute folders, "relative\x", "Z:" and an empty one, and the table has
  // to come out the same with them present.
  const auto ctx = windows_context(tree, {{"USERPROFILE", "C:\\Users\\Bob"}, {"PUBLIC", "C:\\Users\\Public"},
                                          {"OneDriveCommercial", "E:\\Work Drive"}, {"OneDrive", "relative\\x"}},
                                   {"D:\\Pictures", "Z:", ""});
  struct Case {
    const char* root;
    std::string expected;
  };
  const std::vector<Case> cases{
      {" C:\\Games\\Orvalinde \u3000", "ok C:\\Games\\Orvalinde"},
      {" \t ", kEmpty},
      {"Games", kRelative},
      {"C:Games", kRelative},
      {"\\Games", kRelative},
      {"C:\\Games\\..\\Windows", kParent},
      {"C:\\", forbidden("C:\\")},
      {"\\\\server\\share", forbidden("\\\\server\\share")},
      {"D:\\Windows\\Games", forbidden("D:\\Windows\\Games")},
      {"E:\\System32\\x", forbidden("E:\\System32\\x")},
      {"C:\\ProgramData\\Orvalinde", forbidden("C:\\ProgramData\\Orvalinde")},
      {"F:\\$Recycle.Bin\\g", forbidden("F:\\$Recycle.Bin\\g")},
      {"G:\\System Volume Information\\deep\\er", forbidden("G:\\System Volume Information\\deep\\er")},
      {"C:\\Program Files", forbidden("C:\\Program Files")},
      {"C:\\Users", forbidden("C:\\Users")},
      {"C:\\PerfLogs", forbidden("C:\\PerfLogs")},
      {"C:\\Program Files\\Orvalinde", "ok C:\\Program Files\\Orvalinde"},
      {"C:\\Users\\Bob\\Games", "ok C:\\Users\\Bob\\Games"},
      {"C:\\Users\\Bob\\Documents", forbidden("C:\\Users\\Bob\\Documents")},
      {"c:/users/bob/documents/games", forbidden("c:/users/bob/documents/games")},
      {"C:\\Users\\Bob\\Documents2", "ok C:\\Users\\Bob\\Documents2"},
      {"C:\\Users\\Public\\Desktop\\x", forbidden("C:\\Users\\Public\\Desktop\\x")},
      {"D:\\pictures\\g", forbidden("D:\\pictures\\g")},
      {"E:\\Work Drive", forbidden("E:\\Work Drive")},
      {"D:\\OneDrive - Contoso\\Games", forbidden("D:\\OneDrive - Contoso\\Games")},
      {"D:\\OneDrive (Personal)", forbidden("D:\\OneDrive (Personal)")},
      {"D:\\Games\\onedrive", forbidden("D:\\Games\\onedrive")},
      {"D:\\OneDriveBackup\\Games", "ok D:\\OneDriveBackup\\Games"},
      {"\\\\?\\C:\\Games", "ok \\\\?\\C:\\Games"},
      {"\\\\?\\C:\\Windows\\x", forbidden("\\\\?\\C:\\Windows\\x")},
      {"C:\\Blocked\\game", kNotDir},
  };
  // The rows share one tree and an accepted root is created in it, so the state grows from row to
  // row.
  for (const auto& c : cases) EXPECT_EQ(outcome(irp::check_launcher_paths(ctx, c.root)), c.expected) << c.root;
  EXPECT_TRUE(tree.has("C:\\Games\\Orvalinde"));
  // A refusal must come before anything is created. The lower-case row below Documents would have
  // left this folder behind too.
  EXPECT_FALSE(tree.has("C:\\Users\\Bob\\Documents"));
}

TEST(InstallRootPolicy, LauncherFolderHoldsGamesOnlyUnderResources) {
  WindowsTree tree;
  // The executable is what marks C:\L as a launcher folder; nothing else about its name does.
  tree.file("C:\\L\\Orvalinde Launcher.EXE").folder("C:\\L\\resources\\web-app");
  const auto ctx = windows_context(tree);
  // Inside the launcher folder a root needs a game folder below resources. C:\L\Data\Game is
  // therefore refused, and so are the launcher's own web-app and native, the latter in other
  // letter case. C:\Games has no launcher above it and is accepted.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"C:\\L", forbidden("C:\\L")},
      {"C:\\L\\resources", forbidden("C:\\L\\resources")},
      {"C:\\L\\resources\\web-app", forbidden("C:\\L\\resources\\web-app")},
      {"C:\\L\\Resources\\Native\\x", forbidden("C:\\L\\Resources\\Native\\x")},
      {"C:\\L\\Data\\Game", forbidden("C:\\L\\Data\\Game")},
      {"C:\\L\\resources\\Game\\Sub", "ok C:\\L\\resources\\Game\\Sub"},
      {"C:\\Games", "ok C:\\Games"},
  };
  for (const auto& [root, expected] : cases) EXPECT_EQ(outcome(irp::check_launcher_paths(ctx, root)), expected) << root;
}

TEST(InstallRootPolicy, EachFolderOfTheWalkIsReadInOneListing) {
  // The probe reads a folder's first entry and the search for the launcher
  // the rest of the same listing: a failure at the first entry is the
  // probe's, a later one the search's, and nothing is read after the
  // launcher's executable.
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {0, "probing install_root directory C:\\Games"},
      {1, "enumerating install_root directory C:\\Games"},
      {2, forbidden("C:\\Games\\new")},
  };
  for (const auto& [index, expected] : cases) {
    WindowsTree tree;
    // Listed in key order, "a" is entry 0 and the launcher is entry 1. A failure at 1 hides the
    // launcher and is reported as such; a failure at 2 lies behind it, is not reached, and the
    // plain refusal comes out.
    tree.file("C:\\Games\\a").file("C:\\Games\\Orvalinde Launcher.exe").failing_entry("C:\\Games", index);
    const auto r = irp::check_launcher_paths(windows_context(tree), "C:\\Games\\new");
    ASSERT_FALSE(r.has_value()) << index;
    // The refusal is a coded error and is compared in full. The file system errors are compared by
    // the first entry of their chain, which names the step that failed.
    EXPECT_EQ(r.error().find<duskline::errors::CodedError>() ? outcome(r) : r.error().chain().front(), expected) << index;
    EXPECT_FALSE(tree.has("C:\\Games\\new"));
  }
}

TEST(InstallRootPolicy, ProductFolderNamesAndJoin) {
  // The slug is trimmed and lower-cased, and a dash yields a second spelling with an underscore. A
  // slug without a dash gives one name, not the same one twice.
  EXPECT_EQ(irp::product_folder_names(" My-Game "), (std::vector<std::string>{"my-game", "my_game"}));
  EXPECT_EQ(irp::product_folder_names("game"), (std::vector<std::string>{"game"}));
  WindowsTree tree;
  const auto ctx = windows_context(tree);
  // A folder that already bears one of the product's names is kept as it is, letter case included.
  // The reverse does not hold in the third row: the slug "my_game" does not accept "my-game" as
  // its name, so a folder is added below it.
  const std::vector<std::tuple<const char*, const char*, std::string>> cases{
      {"D:\\Games\\My_Game", "my-game", "ok D:\\Games\\My_Game"},
      {"D:\\Games", "my-game", "ok D:\\Games\\my-game"},
      {"D:\\Games\\my-game", "my_game", "ok D:\\Games\\my-game\\my_game"},
      {"D:\\", "my-game", "ok D:\\my-game"},
  };
  for (const auto& [folder, slug, expected] : cases)
    EXPECT_EQ(outcome(irp::join_product_folder(ctx, folder, slug)), expected) << folder;
}

TEST(InstallRootPolicy, RecordInstallRootPutsTheNewRootFirst) {
  std::vector<std::string> roots{"D:\\A", "D:\\B", "D:\\A", "d:\\c"};
  // Both copies of D:\A go, D:\C is put in front, and the rest keeps its order. "d:\c" stays
  // beside "D:\C", since the two differ in letter case here.
  irp::record_install_root(roots, "D:\\A", "D:\\C");
  EXPECT_EQ(roots, (std::vector<std::string>{"D:\\C", "D:\\B", "d:\\c"}));
}

TEST(InstallRootResolution, WindowsFormExamples) {
  WindowsTree tree;
  // One drive for each situation: D:\Games holds a foreign file, E:\Full\my-game is full but bears
  // the product's name, D:\Stuff is empty, and F:\Marked holds the marker in upper case. C:\L has
  // a marked game under the second spelling, C:\M an unmarked one.
  tree.file("D:\\Games\\readme.txt")
      .file("E:\\Full\\my-game\\x.bin")
      .folder("D:\\Stuff")
      .file("F:\\Marked\\ORVALINDE.OK")
      .file("F:\\Marked\\game.bin")
      .link("G:\\Junction")
      .file("C:\\L\\orvalinde launcher.exe")
      .file("C:\\L\\resources\\my_game\\Orvalinde.ok")
      .folder("C:\\L\\resources\\my-game")  // empty: passed over
      .file("C:\\M\\orvalinde launcher.exe")
      .file("C:\\M\\resources\\my-game\\data.pak");  // not marked
  const auto ctx = windows_context(tree);
  // A drive root, a programs folder and a full unmarked folder get the product's folder appended;
  // an empty, missing, marked or already named one is taken as chosen. In a launcher folder the
  // choice moves below resources: C:\L and C:\L\my-game both lead to the marked my_game. A game
  // path given below resources is kept, and C:\L\tools is refused.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"D:\\", "ok D:\\my-game"},
      {"C:\\Program Files", "ok C:\\Program Files\\my-game"},
      {"C:\\Program Files (x86)", "ok C:\\Program Files (x86)\\my-game"},
      {"C:\\Program Files\\My_Game", "ok C:\\Program Files\\My_Game"},
      {"D:\\Games", "ok D:\\Games\\my-game"},
      {"E:\\Full\\my-game", "ok E:\\Full\\my-game"},
      {"D:\\Stuff", "ok D:\\Stuff"},
      {"D:\\Missing", "ok D:\\Missing"},
      {"  D:\\Stuff  ", "ok D:\\Stuff"},
      {"F:\\Marked", "ok F:\\Marked"},
      {"G:\\Junction", kNotDir},
      {"G:\\Junction\\new", kNotDir},
      {"C:\\Users", forbidden("C:\\Users")},
      {"C:\\L", "ok C:\\L\\resources\\my_game"},
      {"C:\\L\\resources", "ok C:\\L\\resources\\my_game"},
      {"C:\\L\\my-game", "ok C:\\L\\resources\\my_game"},
      {"C:\\M", "ok C:\\M\\resources\\my-game"},
      {"C:\\M\\resources\\my_game", "ok C:\\M\\resources\\my_game"},
      {"C:\\L\\resources\\native", forbidden("C:\\L\\resources\\native")},
      {"C:\\L\\resources\\somegame\\data", "ok C:\\L\\resources\\somegame\\data"},
      {"C:\\L\\tools", forbidden("C:\\L\\tools")},
      {"relative", kRelative},
  };
  for (const auto& [root, expected] : cases)
    EXPECT_EQ(outcome(irp::resolve_install_root(ctx, root, "my-game")), expected) << root;
  // Resolution only reads.
  EXPECT_FALSE(tree.has("D:\\my-game"));
  EXPECT_FALSE(tree.has("D:\\Missing"));
}

TEST(InstallRootResolution, LauncherFolderWithoutAMarkedGameUsesTheSlugAsSent) {
  WindowsTree tree;
  tree.file("C:\\L\\orvalinde launcher.exe");
  // With no game to find, the folder is named by the slug exactly as given. "My-Game" keeps its
  // capitals here, although the names searched for are lower-cased.
  EXPECT_EQ(outcome(irp::resolve_install_root(windows_context(tree), "C:\\L", "My-Game")), "ok C:\\L\\resources\\My-Game");
}

// The host form: real folders, the XDG user folders from the environment.
class HostPolicy : public ::testing::Test {
 protected:
  // The lambda captures the fixture, so the context must not outlive the test. Names other than
  // these two are answered as unset, which keeps the user folders below the temporary one.
  irp::PolicyContext ctx() {
    return irp::host_policy([this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DOCUMENTS_DIR") return (dir_ / "Docs").string();
      if (name == "USERPROFILE") return (dir_ / "profile").string();
      return std::nullopt;
    });
  }
  testing_support::TempDir dir_{"orv-install-root"};
};

TEST_F(HostPolicy, MapsTheWindowsRulesOntoPosixFolders) {
  const auto c = ctx();
  std::filesystem::create_directories(dir_ / "real");
  // The link leads to a real folder. Its row must still be refused as not a directory, which shows
  // that links on the way are not followed.
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linked");
  // On this host the launcher is recognised without an .exe ending; the next test uses the Windows
  // file name in the same role.
  testing_support::write_file(dir_ / "L" / "orvalinde launcher", "");
  const auto root = [&](std::string_view rel) { return (dir_ / rel).string(); };
  // The rows outside the temporary folder are refusals, so running the table creates nothing
  // there. profile/Documents is refused through USERPROFILE and Docs through the XDG variable.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/", forbidden("/")},
      {"/usr/games", forbidden("/usr/games")},
      {"/var/lib/x", forbidden("/var/lib/x")},
      {"/home", forbidden("/home")},
      {"/opt", forbidden("/opt")},
      {"games", kRelative},
      {root("Docs/x"), forbidden(root("Docs/x"))},
      {root("profile/Documents"), forbidden(root("profile/Documents"))},
      {root("linked/game"), kNotDir},
      {root("L"), forbidden(root("L"))},
      {root("L/resources/native/x"), forbidden(root("L/resources/native/x"))},
      {root("L/resources/g"), "ok " + root("L/resources/g")},
      {root("Games/new"), "ok " + root("Games/new")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(irp::check_launcher_paths(c, text)), expected) << text;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Games" / "new"));
  // The refused linked/game must not have been made through the link either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "real" / "game"));
}

TEST_F(HostPolicy, ResolvesProgramsFolderAndLauncherFolders) {
  const auto c = ctx();
  testing_support::write_file(dir_ / "L" / "Orvalinde Launcher.exe", "");
  testing_support::write_file(dir_ / "full" / "x", "");
  // /opt plays the part of Program Files: refused as a root in the test above, but resolved to a
  // product folder below it. Resolving writes nothing, so these two calls leave the host's folders
  // as they are.
  EXPECT_EQ(outcome(irp::resolve_install_root(c, "/opt", "my-game")), "ok /opt/my-game");
  EXPECT_EQ(outcome(irp::resolve_install_root(c, "/", "my-game")), "ok /my-game");
  EXPECT_EQ(outcome(irp::resolve_install_root(c, (dir_ / "L").string(), "my-game")),
            "ok " + (dir_ / "L" / "resources" / "my-game").string());
  // "full" holds a file and no marker, so the product's folder is appended; an empty folder would
  // have been kept.
  EXPECT_EQ(outcome(irp::resolve_install_root(c, (dir_ / "full").string(), "my-game")),
            "ok " + (dir_ / "full" / "my-game").string());
}

TEST_F(HostPolicy, FileSystemFailuresKeepTheirStepInTheChain) {
  using platform::Fault;
  using platform::FaultOp;
  std::filesystem::create_directories(dir_ / "a" / "inner");
  // Gives the folder an entry, so that reading the first one is a real step for the injected
  // failure to hit.
  testing_support::write_file(dir_ / "a" / "inner" / "f", "");
  const auto inner = (dir_ / "a" / "inner").string();
  struct Case {
    Fault fault;
    std::string first;
    duskline::errors::ErrorCode code;
  };
  // The four faults follow the order of the steps: status, opening the list, its first entry,
  // creation. The error number must still decide the code under the added context: EACCES gives
  // PermissionDenied, EIO gives IoError, ENOSPC gives DiskFull.
  const std::vector<Case> cases{
      {Fault::fail(FaultOp::Status, "inner", EACCES), "reading install_root metadata " + inner,
       duskline::errors::ErrorCode::PermissionDenied},
      {Fault::fail(FaultOp::List, "inner", EIO), "reading install_root directory " + inner,
       duskline::errors::ErrorCode::IoError},
      {Fault::fail(FaultOp::ListEntry, "inner", EIO), "probing install_root directory " + inner,
       duskline::errors::ErrorCode::IoError},
      {Fault::fail(FaultOp::CreateDirectory, "", ENOSPC), "creating install root " + inner + "/new",
       duskline::errors::ErrorCode::DiskFull},
  };
  for (const auto& c : cases) {
    // Made anew for each row so that one fault is active at a time, and declared before the
    // policy, which keeps a plain pointer to it.
    platform::FaultInjectingFileSystem fs(platform::posix_file_system());
    fs.add(c.fault);
    auto policy = ctx();
    policy.fs = &fs;
    // Creation is reached only for a folder that does not exist yet, hence the extra "/new"; the
    // other faults hit the existing folder itself.
    const auto root = c.fault.op == FaultOp::CreateDirectory ? inner + "/new" : inner;
    const auto r = irp::check_launcher_paths(policy, root);
    ASSERT_FALSE(r.has_value()) << c.first;
    EXPECT_EQ(r.error().chain().front(), c.first);
    EXPECT_EQ(duskline::errors::error_code_for(r.error()), c.code) << c.first;
  }
  platform::FaultInjectingFileSystem fs(platform::posix_file_system());
  fs.add(Fault::fail(FaultOp::ListEntry, "inner", EIO));
  auto policy = ctx();
  policy.fs = &fs;
  // The same fault as in the table's third row, but met by the search for names: the step is
  // reported as enumerating instead of probing, so the text tells which of the two was reading.
  EXPECT_EQ(irp::directory_contains_any(policy, inner, {"x"}).error().chain().front(),
            "enumerating install_root directory " + inner);
}

TEST_F(HostPolicy, CoroutineEntriesRunOnThePool) {
  // The loop outlives the pool, whose threads may still touch it as a job ends.
  boost::asio::io_context io;
  runtime::BlockingPool pool(1);
  // Two missing levels, so the accepted root shows that the parents are created along with it.
  const auto root = (dir_ / "async" / "game").string();
  EXPECT_EQ(outcome(testing_support::run_awaitable(io, irp::check_launcher_paths_async(pool, {}, ctx(), root))),
            "ok " + root);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_EQ(outcome(testing_support::run_awaitable(io, irp::resolve_install_root_async(pool, {}, ctx(), "/opt", "g"))),
            "ok /opt/g");
  runtime::CancellationToken cancelled;
  // Cancelled before the call, so the outcome does not depend on timing.
  cancelled.cancel();
  // A path of its own is needed, since the first call already created root. That it does not exist
  // afterwards shows that the cancelled job ended before the step that creates the folder.
  const auto r = testing_support::run_awaitable(io, irp::check_launcher_paths_async(pool, cancelled, ctx(), root + "2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(duskline::errors::error_code_for(r.error()), duskline::errors::ErrorCode::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(root + "2"));
}

}  // namespace
