// The background record store (file form, reading rules, load and save),
// its path builders with the slug check, manifest ids in hexadecimal text,
// and the file listing of cached manifests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "duskline/background_download/store.hpp"
#include "duskline/config/path_names.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/manifest_paths/manifest_paths.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace bd = duskline::background_download;
namespace store = duskline::background_download::store;
using duskline::errors::CodedError;

runtime::Uuid uuid(std::string_view text) { return runtime::Uuid::parse(text).value(); }

constexpr std::string_view kA = "00000000-0000-0000-0000-00000000000a";
constexpr std::string_view kB = "00000000-0000-0000-0000-00000000000b";

// Pins the exact text, including indentation, key order and the lack of a final newline, so a
// change of formatting fails here even if the result still parses.
TEST(BackgroundRecord, WrittenFormByteForByte) {
  // An empty record still writes its three lists as [], while an absent download_pass leaves no
  // key at all.
  EXPECT_EQ(bd::write_record_json({}).value(),
            "{\n  \"modules\": [],\n  \"known_paks\": [],\n  \"base_module_slugs\": []\n}");
  bd::BackgroundRecord r;
  // Upper-case digits in the id come out in lower case. The first module has no manifest_id, so
  // its key is left out rather than written as null; the second shows a quote in the slug being
  // escaped.
  r.modules = {{uuid("0000000A-0000-0000-0000-00000000000B"), "hd", "00ff", std::nullopt},
               {uuid(kB), "vo\"x", "1", "1"}};
  // Inserted as b, a but written as a, b: the paks are a sorted set, so the order of insertion
  // never reaches the file.
  r.known_paks = {"b.pak", "a.pak"};
  r.base_module_slugs = {"base"};
  duskline::patch_state::DownloadPass pass;
  // The target is a map keyed by id bytes, so kA is written before kB although kB is listed first
  // here.
  pass.target = {{uuid(kB).bytes, "2"}, {uuid(kA).bytes, "1"}};
  // The largest 64-bit value, 2^64 - 1, and below it the largest 32-bit one, 2^32 - 1. Both must
  // appear digit for digit; passing the first through a double would round it.
  pass.downloaded_bytes = 18446744073709551615u;
  pass.background_remaining_bytes = 7;
  pass.reported_hundredths = 4294967295u;
  r.download_pass = pass;
  EXPECT_EQ(bd::write_record_json(r).value(),
            "{\n"
            "  \"modules\": [\n"
            "    {\n"
            "      \"module_id\": \"0000000a-0000-0000-0000-00000000000b\",\n"
            "      \"module_slug\": \"hd\",\n"
            "      \"pinned_manifest_id\": \"00ff\"\n"
            "    },\n"
            "    {\n"
            "      \"module_id\": \"00000000-0000-0000-0000-00000000000b\",\n"
            "      \"module_slug\": \"vo\\\"x\",\n"
            "      \"pinned_manifest_id\": \"1\",\n"
            "      \"manifest_id\": \"1\"\n"
            "    }\n"
            "  ],\n"
            "  \"known_paks\": [\n"
            "    \"a.pak\",\n"
            "    \"b.pak\"\n"
            "  ],\n"
            "  \"base_module_slugs\": [\n"
            "    \"base\"\n"
            "  ],\n"
            "  \"download_pass\": {\n"
            "    \"target\": {\n"
            "      \"00000000-0000-0000-0000-00000000000a\": \"1\",\n"
            "      \"00000000-0000-0000-0000-00000000000b\": \"2\"\n"
            "    },\n"
            "    \"downloaded_bytes\": 18446744073709551615,\n"
            "    \"background_remaining_bytes\": 7,\n"
            "    \"reported_hundredths\": 4294967295\n"
            "  }\n"
            "}");
  // Reading back the written text must give an equal record, so no field may be lost or altered on
  // the way.
  EXPECT_EQ(bd::read_record_json(bd::write_record_json(r).value()).value(), r);
  bd::BackgroundRecord bad;
  // The byte 0xff cannot occur in UTF-8, so the record has no valid JSON form and writing reports
  // an error instead of producing a broken file.
  bad.known_paks = {"\xff"};
  EXPECT_FALSE(bd::write_record_json(bad).has_value());
}

TEST(BackgroundRecord, ReadingRules) {
  // Left without its closing brace on purpose: each case adds its own extra fields, or just the
  // brace, after it.
  const std::string m = R"({"module_id":"00000000-0000-0000-0000-00000000000a","module_slug":"hd","pinned_manifest_id":"ff")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The accepted cases come first: missing lists default to empty, unknown keys are skipped, null
  // stands for an absent optional, and a struct may be given as an array of its fields in order.
  // The rest must fail: null for a list, a key given twice, a required field left out, an array
  // too short, a bad UUID, or a number that is negative, fractional or too large.
  // 18446744073709551616 is one past the 64-bit limit, and 4294967296 one past the 32-bit limit.
  const std::vector<Case> cases{
      {"{}", ""},
      {R"({"extra":{"deep":[1]},"download_pass":null})", ""},
      {R"({"modules":[)" + m + "}]}", ""},
      {R"({"modules":[)" + m + R"(,"manifest_id":null}]})", ""},
      {R"({"modules":[["00000000-0000-0000-0000-00000000000a","hd","ff"]]})", ""},
      {R"({"known_paks":["b","a","b"]})", ""},
      {R"({"download_pass":{"target":{},"downloaded_bytes":0}})", ""},
      {R"({"download_pass":[{},5]})", ""},
      {"", "EOF while parsing a value"},
      {" \n ", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
      {R"({"modules":null})", "invalid type: null"},
      {R"({"known_paks":null})", "invalid type: null"},
      {R"({"known_paks":[1]})", "invalid type: integer, expected a string for field `known_paks`"},
      {R"({"modules":[],"modules":[]})", "duplicate field `modules`"},
      {R"({"modules":[{"module_slug":"hd","pinned_manifest_id":"ff"}]})", "missing field `module_id`"},
      {R"({"modules":[["00000000-0000-0000-0000-00000000000a","hd"]]})", "invalid length 2"},
      {R"({"modules":[)" + m + R"(,"module_slug":"x"}]})", "duplicate field `module_slug`"},
      {R"({"modules":[{"module_id":"nope","module_slug":"hd","pinned_manifest_id":"ff"}]})", "invalid UUID"},
      {R"({"download_pass":{"target":{}}})", "missing field `downloaded_bytes`"},
      {R"({"download_pass":{"downloaded_bytes":0}})", "missing field `target`"},
      {R"({"download_pass":{"target":{"x":"1"},"downloaded_bytes":0}})", "invalid UUID"},
      {R"({"download_pass":{"target":{},"downloaded_bytes":-1}})", "expected u64"},
      {R"({"download_pass":{"target":{},"downloaded_bytes":1.5}})", "expected u64"},
      {R"({"download_pass":{"target":{},"downloaded_bytes":18446744073709551616}})", "expected u64"},
      {R"({"download_pass":{"target":{},"downloaded_bytes":0,"reported_hundredths":4294967296}})", "expected u32"},
      {R"({"download_pass":{"target":{},"downloaded_bytes":0,"reported_hundredths":null}})", "invalid type: null"},
      {R"({"download_pass":[{}]})", "invalid length 1"},
  };
  for (const auto& c : cases) {
    const auto r = bd::read_record_json(c.text);
    if (c.error.empty()) {
      // Google Test evaluates the streamed text only when the check fails, so error() is not
      // touched on a successful result.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful result
      // does not have.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Looks for a fragment, so the message may carry more detail around it.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.text << ": " << r.error().to_string();
    }
  }
  // One text that combines the lenient rules, so the values read can be checked as well as the
  // success.
  const auto read = bd::read_record_json(
      R"({"known_paks":["b","a","b"],"modules":[)" + m + R"(,"manifest_id":null}],)"
      R"("download_pass":{"target":{"00000000-0000-0000-0000-00000000000A":"1","00000000-0000-0000-0000-00000000000a":"2"},)"
      R"("downloaded_bytes":18446744073709551615,"background_remaining_bytes":null}})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The repeated "b" is folded into one entry rather than refused, unlike a repeated field name.
  EXPECT_EQ(read->known_paks, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(read->modules.size(), 1u);
  EXPECT_FALSE(read->modules[0].manifest_id.has_value());
  ASSERT_TRUE(read->download_pass.has_value());
  // The two target keys differ only in letter case and parse to the same id, so one entry is left
  // and the later value, "2", wins.
  EXPECT_EQ(read->download_pass->target, (std::map<duskline::patch_state::ProductId, std::string>{{uuid(kA).bytes, "2"}}));
  EXPECT_EQ(read->download_pass->downloaded_bytes, 18446744073709551615u);
  // Left out of the text, so it falls back to 0; background_remaining_bytes was given as null and
  // reads as absent.
  EXPECT_EQ(read->download_pass->reported_hundredths, 0u);
  EXPECT_FALSE(read->download_pass->background_remaining_bytes.has_value());
}

// Each change below touches a single field of an otherwise equal copy, so an equality that skipped
// that field would fail.
TEST(BackgroundRecord, EqualityIsFieldByField) {
  bd::BackgroundRecord a;
  a.modules = {{uuid(kA), "hd", "1", std::nullopt}};
  auto b = a;
  EXPECT_EQ(a, b);
  b.modules[0].manifest_id = "1";
  EXPECT_NE(a, b);
  b = a;
  // A pass holding only default values is still different from no pass.
  b.download_pass = duskline::patch_state::DownloadPass{};
  EXPECT_NE(a, b);
}

// The rules behind the table: surrounding white space is trimmed, including Unicode spaces such as
// U+3000; then one lower-case "0x" may be dropped, then one plus sign. "0x+1f" thus becomes "1f",
// which is 31. At least one digit must remain. The limit is on the value and not on the length:
// nineteen digits with leading zeros read as 1, while 1 followed by sixteen zeros is 2^64 and is
// refused.
TEST(BackgroundStore, ParseHexU64) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"ff", 255},
      {" 0xFF\n", 255},
      {"\u3000 0xff \u2028", 255},
      {"+1f", 31},
      {"0x+1f", 31},
      {"0000000000000000001", 1},
      {"ffffffffffffffff", 18446744073709551615u},
      {"10000000000000000", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"0X1F", std::nullopt},
      {"g1", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(store::parse_hex_u64(text), value) << text;
}

// The product slug names a folder and also starts the file names in it, so a bad one is refused
// before any path is built.
TEST(BackgroundStore, PathsBelowTheDataRoot) {
  EXPECT_EQ(store::cached_manifest_path("/d", "game", "hd").value(), "/d/Metadata/game/Manifests/game.hd.manifest");
  EXPECT_EQ(store::manifests_dir("/d", "game").value(), "/d/Metadata/game/Manifests");
  EXPECT_EQ(store::record_path("/d", "my-game").value(), "/d/Metadata/my-game/my-game.background.json");
  // Each of these would change the path's meaning or be unusable as a name: empty, the dot names,
  // either kind of slash, a drive-style colon, and control characters.
  for (const char* slug : {"", ".", "..", "..\\..\\x", "a/b", "C:", "a\nb", "\x7f"}) {
    const auto refused = store::record_path("/d", slug);
    ASSERT_FALSE(refused.has_value()) << slug;
    // The code is looked up in the error by type; the null check must come before it is
    // dereferenced.
    const auto* coded = refused.error().find<CodedError>();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, duskline::errors::ErrorCode::InvalidRequest);
    EXPECT_EQ(coded->message, "product slug '" + std::string(slug) + "' is not a usable folder name");
    EXPECT_FALSE(store::manifests_dir("/d", slug).has_value());
  }
  // The module slug is checked on its own even when the product slug is good. Its message says
  // file name, not folder name, since it only forms part of the manifest's name.
  const auto module = store::cached_manifest_path("/d", "game", "../x");
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().to_string(), "module slug '../x' is not a usable file name");
  // Spaces and dots inside a name are allowed; only the special dot names are refused.
  EXPECT_TRUE(duskline::config::is_plain_name("my game.v2"));
}

// The steps share one path and build on each other: missing, saved, empty, then an old file that a
// failed save must keep.
TEST(BackgroundStore, LoadAndSave) {
  testing_support::TempDir dir;
  auto& fs = platform::posix_file_system();
  const auto path = store::record_path(dir.path(), "game").value();
  // A file that does not exist is a success with no record, so a caller can tell it from a read
  // error.
  EXPECT_FALSE(store::load_file(fs, path).value().has_value());

  bd::BackgroundRecord record;
  record.modules = {{uuid(kA), "hd", "ff", std::nullopt}};
  record.known_paks = {"Game/Content/Paks/hd.pak"};
  // Nothing has created Metadata/game in the fresh directory, so the save makes the missing
  // folders itself.
  ASSERT_TRUE(store::save_file(fs, path, record).has_value());
  EXPECT_EQ(testing_support::read_file(path), bd::write_record_json(record).value());
  EXPECT_EQ(store::load_file(fs, path).value(), record);

  testing_support::write_file(path, "");
  // An empty file is a parse error, not a missing record. The front of the chain is the outermost
  // context, which names the step and the path.
  const auto empty = store::load_file(fs, path);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().chain().front(), "parsing background record " + path.string());

  // A failed replacement leaves the old file.
  testing_support::write_file(path, "{}");
  platform::FaultInjectingFileSystem failing(fs);
  // The rename is the step that puts the new content in place, so failing there must leave "{}"
  // untouched.
  failing.add(platform::Fault::fail(platform::FaultOp::Rename, "", EIO));
  const auto saved = store::save_file(failing, path, record);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().chain().front(), "writing background record " + path.string());
  EXPECT_EQ(testing_support::read_file(path), "{}");
  // Only the record itself is in the folder, so the failed save has also removed its temporary
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  platform::FaultInjectingFileSystem unreadable(fs);
  // A file that exists but cannot be opened must not pass for a missing one. The EACCES is still
  // found beneath the added context and becomes PermissionDenied.
  unreadable.add(platform::Fault::fail(platform::FaultOp::Open, "", EACCES));
  const auto denied = store::load_file(unreadable, path);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().chain().front(), "reading background record " + path.string());
  EXPECT_EQ(duskline::errors::error_code_for(denied.error()), duskline::errors::ErrorCode::PermissionDenied);

  // The parent path runs through an ordinary file, so the folder cannot be made; the error names
  // the folder rather than the record.
  testing_support::write_file(dir / "file", "");
  const auto under_file = store::save_file(fs, dir / "file" / "sub" / "r.json", record);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().chain().front(), "creating " + (dir / "file" / "sub").string());
}

TEST(BackgroundStore, AsyncLoadAndSaveRunOnThePool) {
  testing_support::TempDir dir;
  // The loop outlives the pool, whose threads may still touch it as a job ends.
  boost::asio::io_context io;
  runtime::BlockingPool pool(2);
  const auto path = dir / "Metadata" / "g" / "g.background.json";
  bd::BackgroundRecord record;
  record.base_module_slugs = {"base"};
  // These forms take the pool instead of a file system. The folders are missing here too, so the
  // save has to create them.
  EXPECT_TRUE(testing_support::run_awaitable(io, store::save(pool, path, record)).has_value());
  auto loaded = testing_support::run_awaitable(io, store::load(pool, path));
  ASSERT_TRUE(loaded.has_value());
  // Two layers: the outer result says the read worked, and the inner optional says there was a
  // record.
  EXPECT_EQ(loaded->value(), record);
}

namespace mw = manifest_writer;

// Builds a manifest in memory, so the tests need no stored sample; assemble receives the body both
// plain and compressed.
std::vector<std::uint8_t> manifest_bytes(const patcher::patch::Manifest& m) {
  const auto plain = mw::encode_body(m, mw::Form::Map);
  return mw::assemble(plain, mw::zstd_compress(plain));
}

patcher::patch::File file(std::int64_t dir, std::string name, std::uint64_t size, std::uint64_t chunk) {
  patcher::patch::File f;
  f.directory_id = dir;
  f.name = std::move(name);
  f.size = size;
  // Derived from the size so that the expected listings can be worked out: size 4 gives timestamp
  // 40, and size 2 gives 20.
  f.timestamp = size * 10;
  // An empty file gets no chunk. For the others, the id must be one that the manifest's bundles
  // list.
  if (size > 0) f.chunk_ids = {static_cast<std::int64_t>(chunk)};
  return f;
}

TEST(ManifestPaths, FileEntriesOfALoadedManifest) {
  patcher::patch::Manifest m;
  // Each entry is id, parent and name, with 0 for no parent. Directory 2 resolves to Game/Content,
  // 3 has an empty name, and 4 would climb out of Game.
  m.directories = {{1, 0, "Game"}, {2, 1, "Content"}, {3, 0, ""}, {4, 1, ".."}};
  // Five files but three entries: the file without a name and the one under ".." are left out.
  // top.txt sits in the nameless directory and so has no prefix, and the backslash in the last
  // name becomes a slash.
  m.files = {file(2, "data.pak", 4, 7), file(3, "top.txt", 1, 8), file(1, "", 0, 0), file(4, "escape", 0, 0),
             file(0, "a\\b", 0, 0)};
  m.bundles = {{1, 0, {{7, 4, 4}, {8, 1, 1}}}};
  patcher::patch::PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(manifest_bytes(m)),
                                             std::nullopt, 0);
  ASSERT_TRUE(reader.load().has_value());
  patcher::patch::ManifestPaths paths(reader);
  EXPECT_EQ(duskline::manifest_paths::manifest_file_entries(reader.manifest().files, paths),
            (std::vector<duskline::manifest_paths::ManifestFileEntry>{
                {"Game/Content/data.pak", 4, 40}, {"top.txt", 1, 10}, {"a/b", 0, 0}}));
}

// Covers the three outcomes for a cached file: not there, listed, and unreadable.
TEST(ManifestPaths, CachedManifestListing) {
  testing_support::TempDir dir;
  // A missing manifest is a success without a listing, as with the record store.
  EXPECT_FALSE(duskline::manifest_paths::read_manifest_file_entries(dir / "none.manifest").value().has_value());
  patcher::patch::Manifest m;
  m.directories = {{1, 0, "Game"}};
  // A file named ".." is dropped from the listing without failing the rest.
  m.files = {file(1, "x.pak", 2, 9), file(1, "..", 0, 0)};
  m.bundles = {{1, 0, {{9, 2, 2}}}};
  const auto bytes = manifest_bytes(m);
  testing_support::write_file(dir / "g.hd.manifest", std::string(bytes.begin(), bytes.end()));
  const auto listed = duskline::manifest_paths::read_manifest_file_entries(dir / "g.hd.manifest");
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->has_value());
  EXPECT_EQ((*listed)->entries, (std::vector<duskline::manifest_paths::ManifestFileEntry>{{"Game/x.pak", 2, 20}}));
  EXPECT_NE((*listed)->manifest_id, 0u);
  // Four bytes cannot hold a manifest, so this is an error that names the path and not an absent
  // listing.
  testing_support::write_file(dir / "bad.manifest", "OMAN");
  const auto bad = duskline::manifest_paths::read_manifest_file_entries(dir / "bad.manifest");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chain().front(), "loading manifest " + (dir / "bad.manifest").string());
}

TEST(ManifestPaths, ResolveDirectoryPath) {
  using duskline::manifest_paths::resolve_directory_path;
  // Besides the plain chain 1, 2, the table holds the awkward shapes: 3 has a parent that is not
  // there, 4 has no name, and 5 and 6 are each other's parent.
  duskline::manifest_paths::DirectoryTable table{
      {1, {1, 0, "Game"}}, {2, {2, 1, "Content"}}, {3, {3, 99, "Orphan"}}, {4, {4, 2, ""}},
      {5, {5, 6, "Loop"}}, {6, {6, 5, "Back"}},   {7, {7, 0, "a\\B"}}};
  duskline::manifest_paths::DirectoryPathCache cache;
  EXPECT_EQ(resolve_directory_path(2, table, cache), "Game/Content");
  // Resolving 2 also stores its parent 1, so siblings can start from the cached prefix.
  EXPECT_EQ(cache, (duskline::manifest_paths::DirectoryPathCache{{1, "Game"}, {2, "Game/Content"}}));
  table.erase(1);
  EXPECT_EQ(resolve_directory_path(2, table, cache), "Game/Content");  // from the cache
  // An unknown id gives an empty path and is not cached.
  EXPECT_EQ(resolve_directory_path(42, table, cache), "");
  EXPECT_FALSE(cache.contains(42));
  // The walk up ends at the missing parent and keeps the names found so far.
  EXPECT_EQ(resolve_directory_path(3, table, cache), "Orphan");
  // An empty name adds no segment, so the path equals that of parent 2, which still comes from the
  // cache although 1 is gone from the table.
  EXPECT_EQ(resolve_directory_path(4, table, cache), "Game/Content");
  // The walk goes from 5 to 6 and stops on meeting 5 again, giving Back/Loop instead of looping
  // for ever.
  EXPECT_EQ(resolve_directory_path(5, table, cache), "Back/Loop");
  // Names are joined as they are; the backslash is kept here, whereas the file entries turn it
  // into a slash.
  EXPECT_EQ(resolve_directory_path(7, table, cache), "a\\B");
}

}  // namespace
