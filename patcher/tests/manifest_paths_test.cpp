/*
 * Exercises what is derived from a manifest: install paths, the chunk index, the endpoint table
 * and the file list. Where a test needs a reader with content, it fills a Manifest by hand and
 * passes it through decoded(), which encodes, compresses and reads it back, so the real decoder
 * takes part. Names and link targets that could lead out of the install folder must be refused,
 * and these refusals are matched by the start of their message. The index tests fix the order of
 * the chunks and their offsets inside the bundles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/manifest/endpoint_groups.hpp"
#include "patcher/patch/manifest/file_list.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/tests/support/manifest_test_util.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace mw = manifest_writer;
using manifest_test::error_text;
using patcher::patch::Directory;
using patcher::patch::File;
using patcher::patch::Manifest;
using patcher::patch::ManifestPaths;
using patcher::patch::PatchManifestReader;

PatchManifestReader decoded(const Manifest& m) {
  const auto plain = mw::encode_body(m);
  auto reader = manifest_test::reader_for(mw::assemble(plain, mw::zstd_compress(plain)));
  EXPECT_TRUE(reader.load().has_value());
  return reader;
}

File file_in(std::int64_t dir, std::string name) {
  File f;
  f.directory_id = dir;
  f.name = std::move(name);
  return f;
}

// Folds result and error into one string, so that a table of expected values can hold either.
std::string file_path(ManifestPaths& paths, std::int64_t dir, std::string_view name) {
  std::string out;
  auto ok = paths.file_path(dir, name, out);
  return ok ? out : "error: " + ok.error().to_string();
}

// Three outcomes become one string: an error, a directory without a path, and a path.
std::string dir_path(ManifestPaths& paths, std::int64_t id) {
  auto p = paths.directory_path(id);
  if (!p) return "error: " + p.error().to_string();
  return *p ? **p : "<none>";
}

TEST(ManifestPaths, BuildsPathsFromParentLinks) {
  Manifest m;
  // A parent that is missing (99) or nameless (4) adds nothing, so 3 and 5 keep just their own
  // names. Id 6 occurs twice and the later entry wins. 7 and 8 are each other's parent and 10 is
  // its own, so they have no path, yet 9 below them keeps its own name.
  m.directories = {{1, 0, "Game"},  {2, 1, "Data"},   {3, 99, "Orphan"}, {4, 0, ""},  {5, 4, "UnderNameless"},
                   {6, 0, "Old"},   {6, 0, "New"},    {7, 8, "CycleA"},  {8, 7, "CycleB"}, {9, 7, "BelowCycle"},
                   {10, 10, "Self"}};
  auto reader = decoded(m);
  ManifestPaths paths(reader);
  const std::vector<std::pair<std::int64_t, std::string>> dirs = {
      {2, "Game/Data"}, {1, "Game"}, {3, "Orphan"}, {4, "<none>"}, {5, "UnderNameless"}, {6, "New"},
      {0, "<none>"},    {42, "<none>"}, {7, "<none>"}, {8, "<none>"}, {9, "BelowCycle"}, {10, "<none>"}};
  for (const auto& [id, expected] : dirs) {
    SCOPED_TRACE(id);
    EXPECT_EQ(dir_path(paths, id), expected);
    EXPECT_EQ(dir_path(paths, id), expected);  // cached the same way
  }
  // Files of a directory without a path, such as 4, 42 and 7, land at the root. A backslash stays
  // part of the name.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> files = {
      {2, "a.pak", "Game/Data/a.pak"}, {0, "a.pak", "a.pak"},          {4, "f", "f"},
      {42, "f", "f"},                  {1, "sub\\x.bin", "Game/sub\\x.bin"}, {7, "c", "c"}};
  for (const auto& [dir, name, expected] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_path(paths, dir, name), expected);
  }
}

TEST(ManifestPaths, RefusesUnsafeNames) {
  // A backslash counts as a separator for the check, so "a\..\b" is refused while "a\b" passes.
  // The length 3 keeps the NUL, at which the string would otherwise end, and the bytes c2 85 are
  // the control character U+0085 in UTF-8.
  const std::vector<std::string> unsafe = {".",       "..",       "a/b",        std::string("a\0b", 3), "tab\there",
                                           "del\x7f", "c1\xc2\x85", "a\\..\\b",  "..\\x",                  "x\\.",
                                           "C:",      "c:evil",   "a\\D:\\x",   "\\\\..\\"};
  // Colons after a digit or after two letters are accepted; a single letter before one reads as a
  // drive.
  const std::vector<std::string> safe = {"a..b", "...", ".hidden", "a\\b", "名前", "C", "1:2", "ab:c"};
  for (const auto& name : unsafe) {
    SCOPED_TRACE(name);
    Manifest m;
    m.directories = {{1, 0, "ok"}, {2, 1, name}};
    auto reader = decoded(m);
    ManifestPaths paths(reader);
    // rfind with position 0 can match only at the start, so 0 means that the message has this
    // prefix.
    EXPECT_EQ(file_path(paths, 1, name).rfind("error: Invalid data: Unsafe file name in manifest: ", 0), 0u);
    EXPECT_EQ(dir_path(paths, 2).rfind("error: Invalid data: Unsafe directory name in manifest: ", 0), 0u);
    // A file below the unsafe directory is refused too.
    EXPECT_EQ(file_path(paths, 2, "f").rfind("error: Invalid data: Unsafe directory name", 0), 0u);
  }
  for (const auto& name : safe) {
    SCOPED_TRACE(name);
    Manifest m;
    m.directories = {{1, 0, name}};
    auto reader = decoded(m);
    ManifestPaths paths(reader);
    EXPECT_EQ(file_path(paths, 1, name), name + "/" + name);
  }
}

TEST(ManifestPaths, RefusesLinkTargetsOutsideTheRoot) {
  struct Case {
    std::int64_t dir;
    std::string target;
    bool safe;
  };
  // Directory 2 is Game/Data, two levels deep, and the target is followed from there.
  // "./a/../../.." goes through depths 2, 3, 2, 1, 0 and ends at the root itself, which is
  // allowed; "a/../../../.." goes 3, 2, 1, 0, -1 and is refused. Absolute targets and drive
  // letters are refused as well.
  const std::vector<Case> cases = {
      {0, "b", true},          {2, "../x", true},        {2, "../../x", true},  {2, "../../../x", false},
      {0, "../x", false},      {0, "/etc/passwd", false}, {0, "\\Windows", false}, {0, "C:\\x", false},
      {2, "..\\..\\..\\x", false}, {2, "./a/../../..", true}, {2, "a/../../../..", false},
      {0, std::string("a\0b", 3), false}};
  Manifest m;
  m.directories = {{1, 0, "Game"}, {2, 1, "Data"}};
  auto reader = decoded(m);
  ManifestPaths paths(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    File f = file_in(c.dir, "link");
    f.symlink_target = c.target;
    auto path = paths.file_path(f);
    EXPECT_EQ(path.has_value(), c.safe) << (path ? *path : path.error().to_string());
    if (!c.safe) {
      EXPECT_EQ(error_text(path).rfind("Invalid data: Unsafe symbolic link target in manifest: ", 0), 0u);
    }
  }
}

TEST(ManifestPaths, JoinsOnlyInsideTheInstallRoot) {
  namespace mp = patcher::patch::manifest_paths;
  const std::filesystem::path root = "/srv/install/game";
  EXPECT_EQ(*mp::join_install_path(root, "Game/Data/a.pak"), "/srv/install/game/Game/Data/a.pak");
  // The dots are resolved before the check, so a path that steps back but stays inside is
  // accepted.
  EXPECT_EQ(*mp::join_install_path(root, "a/../b"), "/srv/install/game/b");
  for (const std::string& bad : std::vector<std::string>{"../x", "a/../../x", "/etc/passwd", "..", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text(mp::join_install_path(root, bad)).rfind("Invalid data: Path escapes the install root: ", 0), 0u);
  }
}

TEST(ManifestChunkIndex, OffsetsAndUnsignedOrder) {
  Manifest m;
  // A chunk's offset is the sum of the compressed sizes before it in its bundle: 30 at 0, 10 at
  // 100, -1 at 150. The count starts again at 0 in bundle 8.
  m.bundles = {{7, 3, {{30, 100, 1}, {10, 50, 2}, {-1, 25, 3}}}, {8, 4, {{20, 60, 4}, {std::numeric_limits<std::int64_t>::max(), -1, 5}, {40, 1, 6}}}};
  auto reader = decoded(m);
  auto index = reader.chunk_index();
  EXPECT_EQ(index, reader.chunk_index());  // built once, shared
  std::vector<std::int64_t> order;
  for (const auto& e : index->entries()) order.push_back(e.chunk_id);
  // Ids compare as unsigned, so -1, which reads as 2^64 - 1, comes last, behind the largest signed
  // value.
  EXPECT_EQ(order, (std::vector<std::int64_t>{10, 20, 30, 40, std::numeric_limits<std::int64_t>::max(), -1}));
  using E = patcher::patch::ManifestChunkIndexEntry;
  EXPECT_EQ(*index->find(30), (E{30, 7, 0, 100, 1, 3}));
  EXPECT_EQ(*index->find(10), (E{10, 7, 100, 50, 2, 3}));
  EXPECT_EQ(*index->find(-1), (E{-1, 7, 150, 25, 3, 3}));
  EXPECT_EQ(*index->find(20), (E{20, 8, 0, 60, 4, 4}));
  // A negative size advances by its unsigned 32-bit reading.
  EXPECT_EQ(index->find(40)->offset, 60ull + 0xffffffffull);
  EXPECT_EQ(index->find(99), nullptr);
}

TEST(ManifestChunkIndex, EntriesAreInTheOrderOfAStableUnsignedSort) {
  using E = patcher::patch::ManifestChunkIndexEntry;
  std::mt19937_64 random(7);
  struct Case {
    std::size_t count;
    std::uint64_t id_mask;  // ids bunched into few buckets when narrow
    std::size_t repeats;    // every id this many times over
  };
  // The mask 0xff leaves at most 256 different ids among 5000 chunks, so many are equal. The last
  // mask keeps only the top four and low sixteen bits, which also lets negative ids occur.
  const std::vector<Case> cases = {{1, ~0ull, 1},       {63, ~0ull, 2},     {64, ~0ull, 1},
                                   {5000, ~0ull, 1},    {5000, ~0ull, 3},   {5000, 0xfffff, 1},
                                   {5000, 0xff, 2},     {3000, (0xfull << 60) | 0xffff, 1}};
  for (const Case& c : cases) {
    std::vector<std::int64_t> ids;
    while (ids.size() < c.count) {
      const auto id = static_cast<std::int64_t>(random() & c.id_mask);
      // The count cuts off the last run: 63 ids in pairs are 31 pairs and a single one.
      for (std::size_t r = 0; r < c.repeats && ids.size() < c.count; ++r) ids.push_back(id);
    }
    // Scatters equal ids over the bundles, so that bundle and offset show whether their order was
    // kept.
    std::shuffle(ids.begin(), ids.end(), random);
    // Bundles of 100 chunks of one byte each: a chunk's offset is its place.
    Manifest m;
    std::vector<E> expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % 100 == 0) m.bundles.push_back({static_cast<std::int64_t>(i / 100 + 1), 0, {}});
      m.bundles.back().chunks.push_back({ids[i], 1, 2});
      // For i = 250 this is bundle 3, offset 50.
      expected.push_back(E{ids[i], static_cast<std::int64_t>(i / 100 + 1), i % 100, 1, 2, 0});
    }
    std::stable_sort(expected.begin(), expected.end(), [](const E& a, const E& b) {
      return static_cast<std::uint64_t>(a.chunk_id) < static_cast<std::uint64_t>(b.chunk_id);
    });
    auto reader = decoded(m);
    EXPECT_EQ(reader.chunk_index()->entries(), expected)
        << c.count << " entries, mask " << c.id_mask << ", repeats " << c.repeats;
  }
}

TEST(ManifestChunkIndex, EmptyCases) {
  auto reader = decoded(Manifest{});
  EXPECT_TRUE(reader.chunk_index()->empty());
  // A reader that has not been loaded still gives an index, an empty one, and not null.
  EXPECT_TRUE(manifest_test::reader_for({}).chunk_index()->empty());
}

TEST(EndpointGroupTable, StripsSlashesAndDropsEmptyGroups) {
  // "///" has nothing left without its slashes and is dropped, as is "". Group 4 loses its only
  // URL that way and group 5 had none, so urls gives null for both.
  auto table = patcher::patch::EndpointGroupTable::from_map(
      {{3, {"https://cdn.example/", "///", "", "https://b.example//"}}, {4, {"/"}}, {5, {}}});
  ASSERT_NE(table.urls(3), nullptr);
  EXPECT_EQ(*table.urls(3), (std::vector<std::string>{"https://cdn.example", "https://b.example"}));
  EXPECT_EQ(table.urls(4), nullptr);
  EXPECT_EQ(table.urls(5), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

TEST(ManifestFileList, ListsNamedFilesWithSlashes) {
  testing_support::TempDir dir;
  // A missing file is no error: the call succeeds with an empty optional.
  EXPECT_FALSE(patcher::patch::read_manifest_file_list(dir / "missing.manifest")->has_value());

  Manifest m;
  // Unlike ManifestPaths, the list turns backslashes into slashes, in directory and file names
  // alike.
  m.directories = {{1, 0, "Game"}, {2, 1, "Sub\\Dir"}};
  File a = file_in(2, "a\\b.pak");
  a.size = 10;
  a.chunk_ids = {7};
  a.timestamp = 20;
  // Has no name and so must not appear in the list.
  File b = file_in(1, "");
  File c = file_in(0, "top");
  c.size = 1;
  c.chunk_ids = {8};
  m.files = {a, b, c};
  m.bundles = {{1, 0, {{7, 10, 10}, {8, 1, 1}}}};
  const auto plain = mw::encode_body(m, mw::Form::Map);
  const auto bytes = mw::assemble(plain, mw::zstd_compress(plain));
  testing_support::write_file(dir / "x.manifest", std::string(bytes.begin(), bytes.end()));
  auto list = patcher::patch::read_manifest_file_list(dir / "x.manifest");
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_TRUE(list->has_value());
  // The id is the hash of the uncompressed body, so the compression does not affect it.
  EXPECT_EQ((*list)->manifest_id, mw::xxh64(plain));
  EXPECT_EQ((*list)->entries, (std::vector<patcher::patch::ManifestFileListEntry>{{"Game/Sub/Dir/a/b.pak", 10, 20},
                                                                                  {"top", 1, 0}}));
}

TEST(ManifestFileList, ErrorsCarryTheirContext) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "bad.manifest", "OMAN");
  auto list = patcher::patch::read_manifest_file_list(dir / "bad.manifest");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().chain(), (std::vector<std::string>{"loading manifest " + (dir / "bad.manifest").string(),
                                                            "Invalid data: Truncated manifest header"}));
  // A folder exists but cannot be read as a file, so unlike a missing path it is an error.
  auto on_dir = patcher::patch::read_manifest_file_list(dir.path());
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().to_string(), "reading manifest " + dir.path().string());
}

}  // namespace
