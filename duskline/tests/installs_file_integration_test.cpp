// The installs file and the product lookup on real folders: the written
// layout, the comparison key, the clean-up with its events and its rewrite
// (or none), the mends (a byte-order mark, an invalid file kept aside, a
// held lock, one unreadable marker), and the marker file's own load and save.

#include "duskline/state/installs_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/operations/install_root_policy/registration.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/log.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace installs_file_test {

namespace fs = std::filesystem;
using namespace duskline::state;
using duskline::install_metadata::FileAccess;
using duskline::install_metadata::InstallMetadata;
using platform::paths::Flavour;

// Both ids must stay well-formed UUIDs: later tests parse them and dereference the result without
// a check.
constexpr std::string_view kP = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kQ = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Builds a marker with just the two product keys and no module list, which the loader accepts. The
// id is pasted in unescaped, so pass plain text only.
std::string marker(std::string_view product) {
  return std::string(R"({"product_id":")") + std::string(product) + R"(","product_slug":"game"})";
}

TEST(InstallsFile, WrittenLayoutKeyAndCleaning) {
  // The layout is pinned byte for byte: one entry per line indented by two spaces, backslashes and
  // control characters escaped, no newline after the closing bracket, and an empty list on a
  // single line.
  EXPECT_EQ(serialize_installs({"C:\\Games\\X"}).value(), "[\n  \"C:\\\\Games\\\\X\"\n]");
  EXPECT_EQ(serialize_installs({}).value(), "[]");
  EXPECT_EQ(serialize_installs({"a", "b\t"}).value(), "[\n  \"a\",\n  \"b\\t\"\n]");
  struct KeyRow {
    Flavour flavour;
    std::string a, b;
    bool same;
  };
  // On Windows, C:/Games/X and c:\games\x must share a key, since slash direction and ASCII case
  // do not matter there. The second row is É against é in UTF-8, which stay apart. On Posix, case
  // alone makes two roots different.
  const std::vector<KeyRow> keys = {
      {Flavour::Windows, "C:/Games/X", "c:\\games\\x", true},
      {Flavour::Windows, "C:\\Games\\\xc3\x89", "c:\\games\\\xc3\xa9", false},  // only ASCII letters fold
      {Flavour::Posix, "/games/x", "/games/X", false},
      {Flavour::Posix, "/games/x", "/games/x", true},
  };
  // Only equality of the two keys is checked, not their text, so the key's form may change as long
  // as the same paths still match.
  for (const auto& k : keys) EXPECT_EQ(install_root_key(k.flavour, k.a) == install_root_key(k.flavour, k.b), k.same) << k.a;
  struct CleanRow {
    std::string entry, cleaned;
  };
  const std::vector<CleanRow> cleans = {
      {"  D:\\Games\\X\\\\ ", "D:\\Games\\X"}, {"/r/x/", "/r/x"}, {"\xe3\x80\x80/r/x\xc2\xa0", "/r/x"}, {" / \\ ", "/ "}, {" /\\/ ", ""},
  };
  for (const auto& c : cleans) EXPECT_EQ(clean_install_root(c.entry), c.cleaned) << c.entry;
}

struct InstallsFixture {
  // Faults sit on top of the real Posix file system: files truly land in the temporary folder, and
  // only operations matching an added fault fail.
  InstallsFixture() : faulty(platform::posix_file_system()) {}
  // Only names the path. The folder comes into being when a marker is written into it, so a root
  // without a marker does not exist on disk.
  std::string root(std::string_view name) const { return (dir / "roots" / std::string(name)).string(); }
  // Set-up writes go straight to disk and not through the faulty file system, so an injected fault
  // cannot break the preparation of a test.
  void put_marker(std::string_view name, std::string_view body) const {
    testing_support::write_file(fs::path(root(name)) / "Orvalinde.ok", body);
  }
  void put_installs(std::string_view body) const { testing_support::write_file(path(), body); }
  fs::path path() const { return installs_file_path(dir.path()); }
  // The result points at this fixture's pool and file system and must not outlive it. With no lock
  // passed, the clean-up still rewrites the file. The Posix flavour makes root comparison
  // case-sensitive.
  InstallsAccess access(runtime::async::AsyncMutex* lock = nullptr) { return {{&pool, &faulty}, lock, Flavour::Posix}; }

  testing_support::TempDir dir;
  runtime::BlockingPool pool{2};
  platform::FaultInjectingFileSystem faulty;
};

TEST(InstallsFile, SanitisationCases) {
  struct Row {
    std::string name;
    std::vector<std::string> listed;              // root names ("" = blank); "~x" lists root x with blanks and separators
    std::vector<std::pair<std::string, std::string>> markers;  // root name -> marker body (LOCKED: unreadable)
    std::vector<std::string> kept;                // root names
    std::vector<std::string> events;
    // When false, the file must still hold the exact bytes written before the load.
    bool rewritten;
  };
  const std::string P = marker(kP), Q = marker(kQ);
  // The clean-up walks the list from its end, which is why later entries win. The last row shows
  // it: "a/" is met first and dropped for its missing marker, but its key is remembered, so "a" is
  // then dropped as a duplicate and not for its marker. A marker that is missing or invalid drops
  // its root, while one that cannot be opened keeps it, since the install may still be there.
  const std::vector<Row> rows = {
      {"clean list", {"a", "b"}, {{"a", P}, {"b", Q}}, {"a", "b"}, {}, false},
      {"later duplicate root wins", {"a/", "a"}, {{"a", P}}, {"a"}, {"dropping earlier duplicate install root"}, true},
      {"later product wins", {"a", "b"}, {{"a", P}, {"b", P}}, {"b"}, {"dropping earlier duplicate product install root"}, true},
      {"blanks and separators cleaned", {"~a"}, {{"a", P}}, {"a"}, {}, true},
      {"blank entry", {"", "a"}, {{"a", P}}, {"a"}, {"dropping empty install root from installs file"}, true},
      {"missing marker", {"a", "b"}, {{"b", Q}}, {"b"}, {"dropping stale install root because Orvalinde.ok is missing"}, true},
      {"empty marker", {"a", "b"}, {{"a", ""}, {"b", Q}}, {"b"}, {"dropping stale install root because Orvalinde.ok is invalid"}, true},
      {"broken marker", {"a"}, {{"a", "{"}}, {}, {"dropping stale install root because Orvalinde.ok is invalid"}, true},
      {"unreadable marker kept", {"a", "b"}, {{"a", "LOCKED"}, {"b", Q}}, {"a", "b"},
       {"keeping install root because Orvalinde.ok could not be loaded"}, false},
      {"a dropped root still shadows", {"a", "a/"}, {}, {}, {"dropping stale install root because Orvalinde.ok is missing",
                                                           "dropping earlier duplicate install root"}, true},
  };
  for (const auto& row : rows) {
    InstallsFixture f;
    std::vector<std::string> listed;
    // Turns the short forms into entries: "" becomes two blanks, "a/" the root with one slash, and
    // "~a" the root with two blanks before it and two backslashes and a blank after it. All of
    // them must clean back to the plain root or to nothing.
    for (const auto& l : row.listed)
      listed.push_back(l.empty() ? "  " : l.starts_with("~") ? "  " + f.root(l.substr(1)) + "\\\\ " : l.ends_with("/") ? f.root(l.substr(0, l.size() - 1)) + "/" : f.root(l));
    // Serialising does not clean the entries, so the untidy forms reach the file as they are and
    // the load has something to mend.
    const std::string body = serialize_installs(listed).value();
    f.put_installs(body);
    for (const auto& [name, m] : row.markers) {
      // A valid marker is written before its opening is made to fail, so the row tests an
      // unreadable file and not a missing or broken one.
      if (m == "LOCKED") {
        f.put_marker(name, P);
        f.faulty.add(platform::Fault::fail(platform::FaultOp::Open, f.root(name) + "/Orvalinde.ok", EACCES));
      } else {
        f.put_marker(name, m);
      }
    }
    // Capture starts after the set-up, so the events compared below come from the load alone.
    runtime::log::CaptureScope capture;
    auto got = load_installs_blocking(f.access(), f.path());
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().alternate();
    std::vector<std::string> want;
    for (const auto& k : row.kept) want.push_back(f.root(k));
    EXPECT_EQ(*got, want) << row.name;
    std::vector<std::string> events;
    for (const auto& e : capture.sink().events())
      if (e.target == "duskline::state") events.push_back(e.message);
    // The whole list is compared in order, so an extra, missing or reordered message fails the row
    // too.
    EXPECT_EQ(events, row.events) << row.name;
    EXPECT_EQ(testing_support::read_file(f.path()), row.rewritten ? serialize_installs(want).value() : body) << row.name;
  }
}

TEST(InstallsFile, FilesThatAreNotAListReadAsEmptyAndStay) {
  struct Row {
    std::string body;
    bool warned;
  };
  // A file of blanks counts as an empty list without a warning, even with a form feed, which JSON
  // itself does not allow as white space. A list holding a number, or a list followed by more
  // text, is invalid as a whole: no entry is rescued from it.
  const std::vector<Row> rows = {{"[]", false}, {" \n\t\f\r", false}, {"", false}, {"{}", true}, {"[1]", true}, {"[\"a\"] x", true}};
  for (const auto& row : rows) {
    InstallsFixture f;
    f.put_installs(row.body);
    runtime::log::CaptureScope capture;
    auto got = load_installs_blocking(f.access(), f.path());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(capture.sink().contains("invalid installs file; treating as empty"), row.warned) << row.body;
    // Loading must leave invalid content alone, so that a later save can still copy it aside.
    EXPECT_EQ(testing_support::read_file(f.path()), row.body);
  }
  // A file that does not exist also reads as an empty list, and loading must not create it.
  InstallsFixture absent;
  auto none = load_installs_blocking(absent.access(), absent.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(absent.path()));
}

TEST(InstallsFile, AByteOrderMarkIsSkippedAndAnInvalidFileIsKeptAside) {
  InstallsFixture f;
  f.put_marker("a", marker(kP));
  // The three bytes in front are the UTF-8 byte-order mark. If they were not skipped, the file
  // would not parse as a list and would read as empty.
  const std::string listed = "\xef\xbb\xbf" + serialize_installs({f.root("a")}).value();
  f.put_installs(listed);
  auto got = load_installs_blocking(f.access(), f.path());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{f.root("a")});
  EXPECT_EQ(testing_support::read_file(f.path()), listed);  // the same list: not rewritten

  f.put_installs("{\"not\": \"a list\"}");
  runtime::log::CaptureScope capture;
  // The save looks at what it is about to replace. The present content is an object and not a
  // list, so it is copied to a file with the added ending .invalid before the new list takes its
  // place.
  ASSERT_TRUE(save_installs_blocking(f.faulty, f.path(), {f.root("a")}).has_value());
  EXPECT_EQ(testing_support::read_file(f.path()), serialize_installs({f.root("a")}).value());
  EXPECT_EQ(testing_support::read_file(f.path().string() + ".invalid"), "{\"not\": \"a list\"}");
  EXPECT_TRUE(capture.sink().contains("kept invalid installs file aside before replacing it"));
  // A valid file is replaced without a copy.
  fs::remove(f.path().string() + ".invalid");
  // The earlier copy has just been removed, so a .invalid file found after this save could only
  // come from this save.
  ASSERT_TRUE(save_installs_blocking(f.faulty, f.path(), {}).has_value());
  EXPECT_FALSE(fs::exists(f.path().string() + ".invalid"));
}

TEST(InstallsFile, TheCleanUpLeavesTheFileToTheLockHolder) {
  InstallsFixture f;
  f.put_marker("a", marker(kP));
  // The root "gone" never gets a marker, so the clean-up has an entry to drop and therefore a
  // reason to rewrite the file.
  const std::string body = serialize_installs({f.root("gone"), f.root("a")}).value();
  f.put_installs(body);
  runtime::async::AsyncMutex lock;
  {
    // The lock is held on this same thread, so the load must try for it and not wait, or the test
    // would hang. It still returns the cleaned list but skips the rewrite, which could otherwise
    // overwrite what the holder is saving.
    auto held = lock.try_lock();
    auto got = load_installs_blocking(f.access(&lock), f.path());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<std::string>{f.root("a")});
    EXPECT_EQ(testing_support::read_file(f.path()), body);
  }
  // The lock was released at the end of the block, so the same load now also rewrites the file,
  // and it must give the lock back afterwards.
  ASSERT_TRUE(load_installs_blocking(f.access(&lock), f.path()).has_value());
  EXPECT_EQ(testing_support::read_file(f.path()), serialize_installs({f.root("a")}).value());
  EXPECT_FALSE(lock.is_locked());
}

// The lookup walks the cleaned list in file order: the first root naming the
// product answers, and an unreadable marker met before it fails the lookup.
TEST(InstallsFile, LookupTakesTheFirstMatchInFileOrder) {
  const auto P = *runtime::Uuid::parse(kP), Q = *runtime::Uuid::parse(kQ);
  struct Row {
    std::string name;
    std::vector<std::string> listed;  // every root's marker names Q, except "a" (P)
    std::string faulty_root;          // its marker cannot be opened...
    int fault_times;                  // ...this many times (-1: always)
    runtime::Uuid product;
    std::string answer;  // root name; "" nothing; "!" the faulty root's read error
  };
  // In "first of two" the single fault is used up by the clean-up, so the lookup itself can read
  // b. Without the fault, b would be dropped as the earlier root of the same product and c would
  // answer. In the "unreadable" rows an unopened marker might name the wanted product, so passing
  // over it could give a false "not installed". Once a has matched, b no longer matters.
  const std::vector<Row> rows = {
      {"single match", {"a", "b"}, "", 0, Q, "b"},
      {"no match", {"a"}, "", 0, Q, ""},
      // The clean-up keeps b (unreadable then), so both b and c name Q.
      {"first of two", {"b", "c"}, "b", 1, Q, "b"},
      {"unreadable before the match", {"a", "b"}, "a", -1, Q, "!"},
      {"unreadable without a match", {"b"}, "b", -1, P, "!"},
      {"unreadable after the match", {"a", "b"}, "b", -1, P, "a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The loop outlives the fixture's pool, whose threads may still touch it as a job ends.
    boost::asio::io_context io;
    InstallsFixture f;
    std::vector<std::string> roots;
    for (const auto& name : r.listed) {
      f.put_marker(name, marker(name == "a" ? kP : kQ));
      roots.push_back(f.root(name));
    }
    f.put_installs(serialize_installs(roots).value());
    const std::string faulty_marker = f.root(r.faulty_root) + "/Orvalinde.ok";
    if (!r.faulty_root.empty()) f.faulty.add(platform::Fault::fail(platform::FaultOp::Open, faulty_marker, EACCES, r.fault_times));
    // The lookup gets the data folder and finds the installs file in it by itself, at the same
    // place the fixture wrote to.
    auto got = testing_support::run_awaitable(io, load_install_metadata(f.access(), f.dir.path(), r.product));
    if (r.answer == "!") {
      ASSERT_FALSE(got.has_value());
      // The message must name the marker that failed, since the list can hold several roots.
      EXPECT_EQ(got.error().alternate(), "reading install metadata " + faulty_marker + ": Permission denied (os error 13)");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    if (r.answer.empty()) {
      // No match is a success with an empty value, which callers must tell apart from a failed
      // read.
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    // The markers written here hold no root, so this value can only come from the list entry.
    EXPECT_EQ((*got)->install_root, f.root(r.answer));
    EXPECT_EQ((*got)->metadata.product_id, r.product);
    EXPECT_EQ((*got)->metadata.product_slug, "game");
  }
}

// Listing a root: appended once, moved to the front by a relink, and an
// installs file that cannot be read fails the listing and stays as it was.
TEST(InstallsFile, RegistrationAndRelinkKeepTheOtherRoots) {
  namespace irp = duskline::operations::install_root_policy;
  InstallsFixture f;
  // The lookup passed in finds nothing for any name, so the policy gets no values from the machine
  // through it. Its file access is then pointed at the faulty file system, like that of the
  // installs file.
  auto policy = irp::host_policy([](std::string_view) { return std::optional<std::string>(); });
  policy.fs = &f.faulty;
  // a and c name the same product and b another one, so the relink from a to c below is one
  // product moving house.
  for (const char* name : {"a", "b", "c"}) f.put_marker(name, marker(name[0] == 'b' ? kQ : kP));
  auto listed = [&] { return testing_support::read_file(f.path()); };
  struct Step {
    std::string old_root;  // empty: register `root`
    std::string root;
    std::vector<std::string> after;
  };
  // The steps build on each other. Registering a twice lists it once, and b is appended. The
  // relink then takes a out of [a, b] and puts c in front, giving [c, b].
  const Step steps[] = {
      {"", "a", {"a"}}, {"", "a", {"a"}}, {"", "b", {"a", "b"}}, {"a", "c", {"c", "b"}},
  };
  for (const auto& s : steps) {
    auto done = s.old_root.empty() ? irp::register_install_root(policy, f.access(), f.dir.path(), f.root(s.root))
                                   : irp::relink_install_root(policy, f.access(), f.dir.path(), f.root(s.old_root), f.root(s.root));
    ASSERT_TRUE(done.has_value()) << done.error().alternate();
    std::vector<std::string> roots;
    for (const auto& r : s.after) roots.push_back(f.root(r));
    EXPECT_EQ(listed(), serialize_installs(roots).value()) << s.root;
  }
  const std::string before = listed();
  // The list now holds c and b. If a failed read were taken for an empty list, registering a would
  // save [a] and lose both.
  f.faulty.add(platform::Fault::fail(platform::FaultOp::Open, std::string(kInstallsFileName), EACCES));
  auto refused = irp::register_install_root(policy, f.access(), f.dir.path(), f.root("a"));
  ASSERT_FALSE(refused.has_value());
  // The error must still classify as a denied permission after passing through the layers above
  // the file system.
  EXPECT_EQ(duskline::errors::error_code_for(refused.error()), duskline::errors::ErrorCode::PermissionDenied)
      << refused.error().alternate();
  f.faulty.clear();
  EXPECT_EQ(listed(), before);
}

TEST(MarkerFile, LoadAndSave) {
  testing_support::TempDir dir;
  // The loop outlives the pool, whose threads may still touch it as a job ends.
  boost::asio::io_context io;
  runtime::BlockingPool pool(2);
  platform::FaultInjectingFileSystem faulty(platform::posix_file_system());
  FileAccess files{&pool, &faulty};
  const auto path = dir / "install/Orvalinde.ok";
  // A missing marker is a success without a value, not an error.
  auto absent = testing_support::run_awaitable(io, duskline::install_metadata::load_install_metadata_file(files, path));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  InstallMetadata m;
  m.product_id = *runtime::Uuid::parse(kP);
  m.product_slug = "game";
  // The root is not stored in the marker: the expected text below has only the id, the slug and
  // the modules.
  m.install_root = "ignored";
  runtime::log::CaptureScope capture;
  // The folder "install" does not exist yet, so the save has to create it as well.
  ASSERT_TRUE(testing_support::run_awaitable(io, duskline::install_metadata::save_install_metadata_file(files, path, m)).has_value());
  EXPECT_EQ(testing_support::read_file(path),
            "{\n  \"product_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",\n  \"product_slug\": \"game\",\n  \"modules\": []\n}");
  auto loaded = testing_support::run_awaitable(io, duskline::install_metadata::load_install_metadata_file(files, path));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->product_slug, "game");

  // An empty marker is a parse error, unlike a missing one and unlike an empty installs file,
  // which reads as an empty list.
  testing_support::write_file(path, "");
  auto empty = testing_support::run_awaitable(io, duskline::install_metadata::load_install_metadata_file(files, path));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().alternate(), "parsing install metadata " + path.string() + ": EOF while parsing a value at line 1 column 0");
  // The save writes a temporary file and renames it over the marker. With the rename refused, the
  // error must name the marker, and the old content, here the empty file written above, must
  // remain.
  faulty.add(platform::Fault::fail(platform::FaultOp::Rename, ".tmp", EACCES));
  auto refused = testing_support::run_awaitable(io, duskline::install_metadata::save_install_metadata_file(files, path, m));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().alternate().starts_with("writing install metadata " + path.string() + ": persisting temp file for "))
      << refused.error().alternate();
  EXPECT_EQ(testing_support::read_file(path), "");
}

}  // namespace installs_file_test
