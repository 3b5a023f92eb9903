// Path conflicts attributed to modules from their cached manifests: files
// claimed twice, a file against a directory, shared directories, and the
// modules whose manifests cannot be read.

#include "duskline/operations/path_conflicts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "patcher/patch/manifest/reader.hpp"
#include "runtime/log.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace path_conflicts_test {

using duskline::errors::PathConflictEntry;
using duskline::operations::ImportedModule;
using runtime::Uuid;

// Repeats one hex digit eight times to make the first group, so id('a') is
// aaaaaaaa-0000-4000-8000-000000000000. The character must be a hex digit for the parse to give a
// value. The ids sort as kA, kB, kC, which is the order the expected entries list them in.
Uuid id(char c) { return Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000").value(); }
const Uuid kA = id('a'), kB = id('b'), kC = id('c');

// A manifest listing `files` (paths with "/" make directories) and the extra
// `dirs`.
patcher::patch::Manifest listing(std::vector<std::string> files, std::vector<std::string> dirs = {}) {
  patcher::patch::Manifest m;
  // Keyed by the whole path so far, not by the bare name, so "A/Sub" and "B/Sub" are two
  // directories while two files under "Data" share one.
  std::map<std::string, std::int64_t> ids;
  // Walks the path slash by slash, adds each directory not yet known, and gives the innermost
  // directory's id with the name left after the last slash. "Data/Sub/x.pak" adds Data as 1 under
  // 0 and Sub as 2 under 1, then gives {2, "x.pak"}. Backslashes are not split: "Data\Sub" stays
  // one directory name, so the code under test has to normalise it.
  auto dir_of = [&](const std::string& path) {
    std::int64_t parent = 0;
    std::string so_far;
    std::size_t start = 0;
    for (;;) {
      const auto slash = path.find('/', start);
      if (slash == std::string::npos) break;
      const auto name = path.substr(start, slash - start);
      so_far += (so_far.empty() ? "" : "/") + name;
      // The size is read before the insertion, so ids start at 1 and 0 stays free to mean the top
      // level. For a known prefix emplace changes nothing and hands back the existing id.
      auto [it, made] = ids.emplace(so_far, static_cast<std::int64_t>(ids.size() + 1));
      if (made) m.directories.push_back({it->second, parent, name});
      parent = it->second;
      start = slash + 1;
    }
    return std::pair{parent, path.substr(start)};
  };
  // The added slash makes the last component a directory too: "Data/Maps/" creates both Data and
  // Maps. The leftover name is empty and is dropped.
  for (const auto& d : dirs) dir_of(d + "/");
  std::int64_t file_id = 1;
  // A path given twice becomes two file entries with different ids; the case of a module
  // conflicting with itself depends on that.
  for (const auto& f : files) {
    auto [dir, name] = dir_of(f);
    patcher::patch::File file;
    file.id = file_id++;
    file.directory_id = dir;
    file.name = name;
    m.files.push_back(file);
  }
  return m;
}

struct Fixture {
  // Writes the module's cached manifest; gives its plan entry.
  ImportedModule module(const Uuid& module_id, const std::string& slug, const patcher::patch::Manifest& m) {
    // The slug names the file, so two modules of one fixture need different slugs or the second
    // overwrites the first.
    const auto bytes = manifest_writer::write_manifest(m);
    // Loads the bytes just made to learn their manifest id. The plan entry must carry that id,
    // since a module whose id differs from its file's is left out of the comparison.
    patcher::patch::PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(bytes), std::nullopt, 0);
    EXPECT_TRUE(reader.load());
    const auto path = dir.path() / (slug + ".manifest");
    testing_support::write_file(path, std::string(bytes.begin(), bytes.end()));
    return {slug, path.string(), module_id, reader.manifest_id(), 0};
  }
  std::optional<std::vector<PathConflictEntry>> attribute(std::vector<ImportedModule> plan) {
    // Two layers come back: the outer result tells whether the call worked, the inner optional is
    // empty when nothing conflicts.
    auto r = testing_support::run_on(io, duskline::operations::path_conflicts::attribute(pool, {}, std::move(plan)));
    EXPECT_TRUE(r);
    // A failed call is also turned into nullopt, but the expectation above has already failed the
    // test, so it cannot pass as "no conflict".
    return r ? *r : std::nullopt;
  }
  // Members are destroyed in reverse order, so the pool and the io context are gone before the
  // directory holding the manifests.
  testing_support::TempDir dir{"orv-path-conflicts"};
  boost::asio::io_context io;
  runtime::BlockingPool pool{2};
};

// Ids are kept in the order given, and the comparison is sensitive to it, so callers list them in
// ascending order.
PathConflictEntry entry(std::string path, std::vector<Uuid> ids) {
  PathConflictEntry e{std::move(path), {}};
  for (const auto& i : ids) e.module_ids.push_back(i.bytes);
  return e;
}

// Entries as comparable values.
using Flat = std::optional<std::vector<std::pair<std::string, std::vector<std::array<std::uint8_t, 16>>>>>;
// Pairs and byte arrays bring their own equality. No value stays distinct from an empty list, so a
// result of zero entries would not match an expected nullopt.
Flat flat(const std::optional<std::vector<PathConflictEntry>>& entries) {
  if (!entries) return std::nullopt;
  Flat::value_type out;
  for (const auto& e : *entries) out.emplace_back(e.path, e.module_ids);
  return out;
}

TEST(PathConflicts, WhichPathsConflict) {
  using Listing = std::pair<std::vector<std::string>, std::vector<std::string>>;  // files, directories
  struct Case {
    const char* name;
    // Some cases put kB or kC first while expecting ascending ids, which shows that the answer
    // does not follow plan order.
    std::vector<std::pair<Uuid, Listing>> modules;  // in plan order
    std::optional<std::vector<PathConflictEntry>> expected;
  } cases[] = {
      {"a file twice", {{kB, {{"Data/x.pak"}, {}}}, {kA, {{"Data/x.pak", "Data/y.pak"}, {}}}}, {{entry("Data/x.pak", {kA, kB})}}},
      {"file against directory", {{kA, {{"Data/Maps"}, {}}}, {kB, {{}, {"Data/Maps"}}}}, {{entry("Data/Maps", {kA, kB})}}},
      {"directory against file", {{kB, {{}, {"Data/Maps"}}}, {kA, {{"Data/Maps"}, {}}}}, {{entry("Data/Maps", {kA, kB})}}},
      {"a shared directory", {{kA, {{"Data/a.bin"}, {"Data"}}}, {kB, {{"Data/b.bin"}, {"Data"}}}}, std::nullopt},
      {"three modules, ordered by path",
       {{kC, {{"z.bin", "Data/x.pak"}, {}}}, {kA, {{"Data/x.pak", "z.bin"}, {}}}, {kB, {{"Data/x.pak"}, {}}}},
       {{entry("Data/x.pak", {kA, kB, kC}), entry("z.bin", {kA, kC})}}},
      {"a module with itself", {{kA, {{"Data/x.pak", "Data/x.pak"}, {"Data/x.pak"}}}}, std::nullopt},
      {"backslashes as slashes", {{kA, {{"Data\\Sub/x.pak"}, {}}}, {kB, {{"Data/Sub/x.pak"}, {}}}}, {{entry("Data/Sub/x.pak", {kA, kB})}}},
      {"letter case tells paths apart", {{kA, {{"Data/X.pak"}, {}}}, {kB, {{"Data/x.pak"}, {}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because the slugs start again at m0 and would otherwise reuse
    // the earlier case's files.
    Fixture f;
    std::vector<ImportedModule> plan;
    int n = 0;
    for (const auto& [module_id, l] : c.modules) plan.push_back(f.module(module_id, "m" + std::to_string(n++), listing(l.first, l.second)));
    EXPECT_EQ(flat(f.attribute(plan)), flat(c.expected)) << c.name;
  }
}

TEST(PathConflicts, UnreadableManifestsAreLeftOutTheOthersCompared) {
  Fixture f;
  auto a = f.module(kA, "a", listing({"Data/x.pak"}));
  auto b = f.module(kB, "b", listing({"Data/x.pak"}));
  auto c = f.module(kC, "c", listing({"Data/x.pak"}));
  // The three variants start from the valid entry c and change one thing each, so each fails at a
  // different step: opening the file, loading its content, comparing its id.
  auto missing = c;
  missing.cache_path = (f.dir.path() / "gone.manifest").string();
  auto other_id = c;
  // Flipping the lowest bit guarantees a different id while the file itself stays readable.
  other_id.manifest_id ^= 1;
  auto broken = c;
  broken.cache_path = (f.dir.path() / "broken.manifest").string();
  testing_support::write_file(broken.cache_path, "nope");
  for (const auto& [left_out, text] : {std::pair{missing, std::string("reading manifest ") + missing.cache_path},
                                       std::pair{broken, std::string("loading manifest ") + broken.cache_path},
                                       std::pair{other_id, fmt::format("manifest id mismatch for module {} (c): expected {:016X}, got {:016X}",
                                                                       kC.to_string(), other_id.manifest_id, c.manifest_id)}}) {
    // Opened anew on each pass, so the count of one warning below does not include those of
    // earlier passes.
    runtime::log::CaptureScope capture;
    // The bad entry sits between the two good ones and its listing claims the same file. If it
    // were counted, kC would appear in the entry; if it stopped the loop, kB would be missing.
    EXPECT_EQ(flat(f.attribute({a, left_out, b})), flat(std::vector<PathConflictEntry>{entry("Data/x.pak", {kA, kB})}));
    const auto warned = capture.sink().find("failed loading cached manifest while attributing path conflict");
    // An assertion rather than an expectation, since the lines below index the first warning.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_value("module_slug"), "c");
    EXPECT_EQ(warned[0].field_value("manifest_path"), left_out.cache_path);
    // Just the start is compared, which leaves room for an underlying cause after the path.
    EXPECT_TRUE(warned[0].field_value("error").value_or("").starts_with(text)) << *warned[0].field_value("error");
  }
}

}  // namespace path_conflicts_test
