/*
 * Feeds hand-built msgpack bodies to the manifest decoder and checks either the decoded manifest
 * or the exact error text. Small builders wrap a file, a chunk or a deeply nested value in the
 * least manifest needed to reach it. A table pairs each body with its expected outcome, and one
 * test walks the table. A last test mixes array and map forms, and integer and name keys, in one
 * document.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "patcher/patch/manifest/codec.hpp"
#include "patcher/tests/support/manifest_test_util.hpp"

namespace {

using manifest_test::Bytes;
using manifest_test::Mp;
using patcher::patch::Manifest;
using patcher::patch::manifest_codec::decode_msgpack;

// The table's error texts leave this part out; the runner puts it in front before comparing the
// whole string.
constexpr std::string_view kPrefix = "Invalid data: Error decoding msgpack manifest body: ";

// A manifest map holding only `files` (position 2) with one file record.
Mp with_file(const Mp& file) { return Mp().map(1).uint(2).arr(1).append(file); }
// A manifest map holding only `bundles` with one bundle of one chunk.
Mp with_chunk(const Mp& chunk) { return Mp().map(1).uint(0).arr(1).arr(3).uint(1).uint(0).arr(1).append(chunk); }
// Arrays nested `levels` deep.
Mp nested(int levels) {
  // Each 0x91 is an array of one element and the final 0x90 is an empty array, which counts as a
  // level itself: nested(3) is 91 91 90.
  Mp m;
  for (int i = 1; i < levels; ++i) m.hex("91");
  return m.hex("90");
}
// Arrays nested `levels - 1` deep around an extension value.
Mp nested_ext(int levels) {
  // The last level is d4 01 00, an extension of type 1 with one data byte, in place of the empty
  // array. With the same argument as nested() it must hit the same depth limit, so an extension
  // uses up a level too.
  Mp m;
  for (int i = 1; i < levels; ++i) m.hex("91");
  return m.hex("d4 01 00");
}
// For the 32 bytes used here the last value is 31 * 7 = 217, so nothing wraps. From 133 on, the
// values no longer fit msgpack's one-byte integers, so the list written as integers mixes
// encodings of different widths.
Bytes ascending(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

// One table row. The name labels failures, and an empty error text is what marks a body that must
// decode, so a row expecting failure has to give its message.
struct Case {
  std::string name;
  Bytes body;
  std::string error;  // empty: must decode
  // The default accepts any manifest, which lets rows that expect an error, or only care that
  // decoding succeeds, leave the check out.
  std::function<void(const Manifest&)> check = [](const Manifest&) {};
};

// Records may be arrays in field order or maps keyed by position or name. A short array leaves the
// remaining fields at their defaults, while one that is too long is an error. For integer fields
// the value counts and not its encoded width: 7 sent as int64 fits a u16 field, but 2^31 does not
// fit an i32. Keys are stricter, as d0 05 is refused although it holds a positive 5.
std::vector<Case> cases() {
  // UTF-8 errors give the index where the bad sequence starts. In 41 e2 82 the text ends inside
  // the sequence begun at index 1, so it is incomplete; in 41 42 e2 82 41 a wrong byte follows two
  // good ones, so the message says 2 bytes from index 2. Truncation has separate wordings for a
  // missing marker, for a cut length or number, and for a string or binary payload running past
  // the end.
  return {
      {"empty body", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", Mp().hex("80"), "", [](const Manifest& m) { EXPECT_EQ(m, Manifest{}); }},
      {"empty array", Mp().hex("90"), "", [](const Manifest& m) { EXPECT_EQ(m, Manifest{}); }},
      {"manifest array of 7", Mp().hex("97 90 90 90 90 90 90 90"), "array had incorrect length, expected 6"},
      {"manifest array of 3", Mp().arr(3).hex("90").hex("91 90").hex("90"), "",
       [](const Manifest& m) {
         // The body holds empty bundles, a tag list and empty files. The only tag is itself an
         // empty array, which still counts as one tag.
         ASSERT_EQ(m.tags.size(), 1u);
         EXPECT_TRUE(m.directories.empty());
         EXPECT_TRUE(m.chunking_parameters.empty());
       }},
      {"directory array is id, parent, name", Mp().arr(4).hex("90 90 90").arr(1).arr(3).uint(5).uint(0).str("bin"), "",
       [](const Manifest& m) {
         // Leaves the lambda before the element access if the list came out empty.
         ASSERT_EQ(m.directories.size(), 1u);
         // The extra parentheses keep the commas inside the braces from being read as macro
         // arguments.
         EXPECT_EQ(m.directories[0], (patcher::patch::Directory{5, 0, "bin"}));
       }},
      {"file key 8 sets the link target", with_file(Mp().map(1).uint(8).str("t")), "",
       [](const Manifest& m) { EXPECT_EQ(m.files.at(0).symlink_target, "t"); }},
      {"file key 14 and unknown names are skipped, nested values too",
       with_file(Mp().map(4).uint(14).map(1).str("x").map(1).str("y").append(nested(30)).str("zz").hex("c7 02 05 aa bb")
                     .str("junk").hex("a2 ff fe").uint(3).str("n")),
       "", [](const Manifest& m) { EXPECT_EQ(m.files.at(0).name, "n"); }},
      {"key -1", with_file(Mp().map(1).hex("ff").uint(1)), "invalid type: integer `-1`, expected field identifier"},
      {"signed key with a positive value", with_file(Mp().map(1).hex("d0 05").uint(1)),
       "invalid type: integer `5`, expected field identifier"},
      {"nil key", with_file(Mp().map(1).nil().uint(1)), "invalid type: unit value, expected field identifier"},
      {"link target missing, nil, empty",
       Mp().map(1).uint(2).arr(3).hex("80").append(Mp().map(1).uint(8).nil()).append(Mp().map(1).uint(8).str("")), "",
       [](const Manifest& m) {
         // The three files are an empty map, a nil target and an empty string, in that order.
         // Missing and nil both decode to no value.
         EXPECT_FALSE(m.files[0].symlink_target.has_value());
         EXPECT_FALSE(m.files[1].symlink_target.has_value());
         ASSERT_TRUE(m.files[2].symlink_target.has_value());
         EXPECT_EQ(*m.files[2].symlink_target, "");
         // An empty target is kept as a present value, yet the file does not count as a link. Code
         // that tests only has_value() would get this case wrong.
         EXPECT_FALSE(m.files[2].is_symlink());
       }},
      {"chunk id uint64 with the top bit", with_chunk(Mp().arr(1).hex("cf 80 00 00 00 00 00 00 00")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"chunk id negative int64", with_chunk(Mp().arr(1).hex("d3 80 00 00 00 00 00 00 00")), "",
       [](const Manifest& m) { EXPECT_EQ(m.bundles[0].chunks[0].id, std::numeric_limits<std::int64_t>::min()); }},
      {"compressed size 2^31", with_chunk(Mp().arr(2).uint(1).uint(1ull << 31)),
       "invalid value: integer `2147483648`, expected i32"},
      {"min chunk size 2^32", Mp().map(1).uint(5).arr(1).arr(3).uint(1).uint(1).uint(1ull << 32),
       "invalid value: integer `4294967296`, expected u32"},
      {"u16 field takes 7 as int64", Mp().map(1).uint(5).arr(1).arr(1).hex("d3 00 00 00 00 00 00 00 07"), "",
       [](const Manifest& m) { EXPECT_EQ(m.chunking_parameters[0].id, 7); }},
      {"flag as true", with_file(Mp().map(1).uint(7).hex("c3")), "invalid type: boolean `true`, expected u8"},
      {"flag as 1 in int64", with_file(Mp().map(1).uint(7).hex("d3 00 00 00 00 00 00 00 01")), "",
       [](const Manifest& m) { EXPECT_EQ(m.files[0].executable, 1); }},
      {"float in an integer field", with_file(Mp().map(1).uint(7).hex("ca 3f c0 00 00")),
       "invalid type: floating point `1.5`, expected u8"},
      {"key data as binary and as integers",
       Mp().map(1).uint(4).arr(2).append(Mp().arr(2).uint(1).bin(ascending(32))).append([] {
         Mp m;
         // The same key record as the binary one before it, with id 1, but its data is an array of
         // 32 separate integers.
         m.arr(2).uint(1).arr(32);
         for (auto b : ascending(32)) m.uint(b);
         return m;
       }()),
       "",
       [](const Manifest& m) {
         // Both encodings must give identical bytes, so a reader cannot tell which one was used.
         EXPECT_EQ(m.keys[0].data, ascending(32));
         EXPECT_EQ(m.keys[1].data, ascending(32));
       }},
      {"key data element 256", Mp().map(1).uint(4).arr(1).arr(2).uint(1).arr(1).uint(256),
       "invalid value: integer `256`, expected u8"},
      {"tag id 0", Mp().map(1).uint(1).arr(1).arr(2).uint(0).str("none"), "",
       [](const Manifest& m) { EXPECT_EQ(m.tags[0], (patcher::patch::Tag{0, "none"})); }},
      {"name as binary UTF-8", with_file(Mp().map(1).str("name").bin({0x63, 0x61, 0x66, 0xc3, 0xa9})), "",
       [](const Manifest& m) { EXPECT_EQ(m.files[0].name, "caf\xc3\xa9"); }},
      {"name as binary, not UTF-8", with_file(Mp().map(1).uint(3).bin({0xff})),
       "invalid value: byte array, expected a string"},
      {"string not UTF-8", with_file(Mp().map(1).uint(3).hex("a2 c3 28")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string cut inside a sequence", with_file(Mp().map(1).uint(3).hex("a3 41 e2 82")),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"string with a bad third byte", with_file(Mp().map(1).uint(3).hex("a5 41 42 e2 82 41")),
       "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"integer in a string field", with_file(Mp().map(1).uint(3).uint(5)), "invalid type: integer `5`, expected a string"},
      {"bytes after the manifest are ignored", Mp().hex("80 c1 c1 ff"), "", [](const Manifest&) {}},
      {"repeated ids and dangling references",
       Mp().map(1).uint(2).arr(2).append(Mp().arr(2).uint(1).uint(99)).append(Mp().arr(2).uint(1).uint(98)), "",
       [](const Manifest& m) { EXPECT_EQ(m.files.size(), 2u); }},
      {"reserved marker", Mp().hex("c1"), "wrong msgpack marker Reserved"},
      {"reserved marker while skipping", with_file(Mp().map(1).str("x").hex("c1")), "wrong msgpack marker Reserved"},
      {"cut inside a length", Mp().hex("dc 00"), "IO error while reading data: failed to fill whole buffer"},
      {"cut inside a number", with_file(Mp().map(1).uint(0).hex("cd 01")),
       "IO error while reading data: failed to fill whole buffer"},
      {"cut inside an extension type byte", with_file(Mp().map(1).str("x").hex("c7 01")),
       "IO error while reading data: failed to fill whole buffer"},
      {"string payload past the end", with_file(Mp().map(1).uint(3).hex("a5 61 62")),
       "IO error while reading data: unexpected end of file"},
      {"skipped binary payload past the end", with_file(Mp().map(1).str("x").hex("c4 09 00")),
       "IO error while reading data: unexpected end of file"},
      {"map ends early", Mp().hex("82 00 90"), "IO error while reading marker: failed to fill whole buffer"},
      {"duplicate field", Mp().hex("82 00 90").str("bundles").hex("90"), "duplicate field `bundles`"},
      {"string in place of the manifest", Mp().str("x"), "invalid type: string \"x\", expected struct Manifest"},
      {"nil in place of a file", Mp().map(1).uint(2).arr(1).nil(), "invalid type: unit value, expected struct File"},
      {"extension in place of a tag", Mp().map(1).uint(1).arr(1).hex("d4 01 00"),
       "invalid type: newtype struct, expected struct Tag"},
      {"map in place of a list", Mp().hex("81 00 80"), "invalid type: map, expected a sequence"},
      {"string in place of a list", Mp().hex("81 00").str("q"), "invalid type: string \"q\", expected a sequence"},
      {"non-empty binary as a list of records", Mp().hex("81 00 c4 01 05"),
       "invalid type: integer `5`, expected struct Bundle"},
      {"empty binary as a list of records", Mp().hex("81 00 c4 00"), "",
       [](const Manifest& m) { EXPECT_TRUE(m.bundles.empty()); }},
      {"binary as a list of chunk ids", with_file(Mp().map(1).uint(6).bin({1, 200})), "",
       [](const Manifest& m) { EXPECT_EQ(m.files[0].chunk_ids, (std::vector<std::int64_t>{1, 200})); }},
      {"file array of 15", with_file(Mp().arr(15).hex("00 00 00 a0 00 00 90 00 c0 00 00 00 00 00 00")),
       "array had incorrect length, expected 14"},
      // Manifest, file list and file take three levels: 1020 more fit.
      {"1023 open levels", with_file(Mp().map(1).str("x").append(nested(1020))), ""},
      {"1024 open levels", with_file(Mp().map(1).str("x").append(nested(1021))), "depth limit exceeded"},
      {"1024 levels through an extension", with_file(Mp().map(1).str("x").append(nested_ext(1021))),
       "depth limit exceeded"},
  };
}

// Runs the rows in order. An ASSERT that fails directly in this loop ends the whole test, so one
// wrong outcome hides the rows after it.
TEST(ManifestCodec, DecodesByTheRules) {
  // The temporary vector lives until the loop ends, which keeps the reference valid.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto result = decode_msgpack(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // An ASSERT inside a check leaves only that lambda, so the failure is recorded and the loop
      // goes on to the next row.
      c.check(*result);
    } else {
      ASSERT_FALSE(result.has_value());
      // The kind is checked apart from the text, since callers can branch on the error type.
      EXPECT_TRUE(result.error().is<patcher::patch::PatcherError::InvalidData>());
      // Compares the full string, so any change in the decoder's wording has to be matched in the
      // table.
      EXPECT_EQ(result.error().to_string(), std::string(kPrefix) + c.error);
    }
  }
}

TEST(ManifestCodec, ArrayAndMapFormsMeetInOneDocument) {
  // A map-form manifest whose bundle is an array and whose chunk is a map.
  Bytes body = Mp().map(1).str("bundles").arr(1).arr(3).uint(9).uint(4).arr(1)
                   .map(2).str("compressed_size").uint(10).uint(0).uint(77);
  // The bundle is the array 9, 4 and a list of one chunk. The chunk's map names compressed_size
  // first and then gives its id, 77, under the integer key 0, so both key styles work in one map
  // and their order does not matter.
  auto m = decode_msgpack(body);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // Guards the indexing that follows.
  ASSERT_EQ(m->bundles.size(), 1u);
  EXPECT_EQ(m->bundles[0].id, 9);
  EXPECT_EQ(m->bundles[0].endpoint_group_id, 4);
  // The third field was not in the chunk's map, so it stays 0.
  EXPECT_EQ(m->bundles[0].chunks[0], (patcher::patch::Chunk{77, 10, 0}));
}

}  // namespace
