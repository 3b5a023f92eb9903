/*
 * Builds manifest files in memory and pins what the header parser and the reader's load() accept,
 * refuse and leave behind. Most tests encode small_manifest(), compress it with zstd and wrap it
 * with mw::assemble, which derives a matching header, or with_header, where the test sets the
 * header itself. The bytes then go through reader_for into load(), and the error text is compared
 * whole. Those texts also fix an order: a missing signature is reported before the body is
 * unpacked, and an oversized body before its id is compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include "patcher/patch/manifest/header.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/tests/support/manifest_test_util.hpp"
#include "runtime/log.hpp"
#include "testing/manifest_writer/hostile.hpp"
#include "testing/manifest_writer/writer.hpp"

namespace {

namespace mw = manifest_writer;
using manifest_test::Bytes;
using manifest_test::error_text;
using manifest_test::reader_for;
using patcher::patch::Manifest;
namespace header = patcher::patch::manifest_reader::header;

// One key pair for the whole program: generating them is slow.
const mw::KeyPair& test_key() {
  static const mw::KeyPair key = mw::KeyPair::generate(2048);
  return key;
}
// The public half of the pair signed_file() signs with, so a reader given this key accepts those
// files.
const Bytes& test_key_der() {
  static const Bytes der = test_key().public_der();
  return der;
}

// Its records must agree with each other, or load() refuses every case built on it: Game/a.pak has
// size 20, and its only chunk, 5, holds 20 bytes in bundle 3.
Manifest small_manifest() {
  Manifest m;
  m.tags = {{1, "base"}};
  m.directories = {{1, 0, "Game"}};
  patcher::patch::File f;
  f.id = 1;
  f.directory_id = 1;
  f.name = "a.pak";
  f.size = 20;
  f.chunk_ids = {5};
  m.files = {f};
  m.bundles = {{3, 1, {{5, 10, 20}}}};
  return m;
}

// `gap` puts that many bytes between header and body. The signature covers them too, and it stands
// last in the file.
Bytes signed_file(const Bytes& plain, const Bytes& compressed, std::size_t gap = 0) {
  mw::WriteOptions o;
  o.signer = &test_key();
  o.gap = gap;
  return mw::assemble(plain, compressed, o);
}

// An unsigned header of `size` announced bytes, followed by `body`.
Bytes with_header(mw::HeaderFields h, const Bytes& body) {
  // Replaces whatever length the caller set. The other fields stay as given, so a test can
  // announce a wrong id or size, and a header marked signed needs its signature bytes appended
  // afterwards.
  h.body_length = static_cast<std::uint32_t>(body.size());
  Bytes out = mw::make_header(h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ManifestHeader, ChecksInOrder) {
  struct Case {
    std::string name;
    // Runs after the body length has been set to 10, so a case can override that too.
    std::function<void(mw::HeaderFields&)> edit;
    std::size_t extra_bytes;  // after the announced body
    // Zero means no limit; a size equal to the limit still passes.
    std::uint64_t size_limit;
    std::string error;  // empty: parses
  };
  // Without extra bytes each file is 28 + 10 = 38 bytes long. A body length of 11 would end at 39
  // and is truncated. Offset 0xffffffff plus length 2 would wrap to 1 in 32 bits and seem to fit,
  // so the sum must be taken in a wider type.
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, 0, 0, ""},
      {"magic", [](auto& h) { h.magic = "OMAM"; }, 0, 0, "Invalid manifest header signature"},
      {"version 3.1", [](auto& h) { h.minor = 1; }, 0, 0, "Unsupported manifest version 3.1"},
      {"version 2.0", [](auto& h) { h.major = 2; }, 0, 0, "Unsupported manifest version 2.0"},
      {"reserved byte is never read", [](auto& h) { h.reserved = 0xee; }, 0, 0, ""},
      {"body offset 27", [](auto& h) { h.body_offset = 27; }, 0, 0, "Invalid manifest body offset"},
      {"body past the end", [](auto& h) { h.body_length = 11; }, 0, 0, "Truncated manifest body"},
      {"offset plus length overflows 32 bits", [](auto& h) { h.body_offset = 0xffffffff; h.body_length = 2; }, 0, 0,
       "Truncated manifest body"},
      {"size equal to the limit", [](auto& h) { h.uncompressed_size = 1000; }, 0, 1000, ""},
      {"size above the limit", [](auto& h) { h.uncompressed_size = 1001; }, 0, 1000, "Manifest too large at 1001 bytes"},
      {"limit 0 takes any size", [](auto& h) { h.uncompressed_size = 0xffffffff; }, 0, 0, ""},
      {"signed without signature", [](auto& h) { h.signed_flag = 1; }, 0, 0, "No signature data after manifest body"},
      {"signed flag 0x80 counts as signed", [](auto& h) { h.signed_flag = 0x80; }, 0, 0,
       "No signature data after manifest body"},
      {"signed with signature", [](auto& h) { h.signed_flag = 1; }, 5, 0, ""},
      {"unsigned with trailing byte", [](auto&) {}, 1, 0, "Trailing data after manifest body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mw::HeaderFields h;
    h.body_length = 10;
    c.edit(h);
    Bytes file = mw::make_header(h);
    // The body is only zeros, since parse() judges positions and lengths, not content. Five extra
    // bytes therefore pass as a signature here; load() is what judges a signature's length.
    file.resize(file.size() + 10 + c.extra_bytes, 0);
    // The first length is the bytes in hand, the second that of the whole file; here they are
    // equal.
    auto parsed = header::parse(file.data(), file.size(), file.size(), c.size_limit);
    if (c.error.empty()) {
      // Must be an ASSERT, because the lines after it dereference the result.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
      EXPECT_EQ(parsed->signed_flag, h.signed_flag);
      EXPECT_EQ(parsed->uncompressed_size, h.uncompressed_size);
    } else {
      EXPECT_EQ(error_text(parsed), "Invalid data: " + c.error);
    }
  }
}

TEST(ManifestHeader, ShortInputsAndPartialReads) {
  Bytes file = mw::make_header({});
  // One byte short of the 28-byte header.
  EXPECT_EQ(error_text(header::parse(file.data(), 27, 27, 0)), "Invalid data: Truncated manifest header");
  // A caller that read only the header passes the real file length.
  mw::HeaderFields h;
  h.body_length = 100;
  file = mw::make_header(h);
  // 28 + 100 = 128 is exactly enough, and 127 in the next check is one short. The body is measured
  // against the file length, not against the bytes in hand.
  EXPECT_TRUE(header::parse(file.data(), 28, 128, 0).has_value());
  EXPECT_EQ(error_text(header::parse(file.data(), 28, 127, 0)), "Invalid data: Truncated manifest body");
}

// The file is built by a function only when its case runs, from buffers that the test keeps alive.
struct LoadCase {
  std::string name;
  std::function<Bytes()> file;
  // With a key the file must carry a valid signature; without one, whatever follows a body marked
  // as signed is ignored.
  bool with_key;
  std::string error;  // empty: loads
};

TEST(ManifestReader, LoadEdgeCases) {
  const Bytes plain = mw::encode_body(small_manifest());
  const Bytes zst = mw::zstd_compress(plain);
  // The two empty-body rows differ only in the key: without it load() gets as far as zstd, with it
  // the missing signature is reported first. In the bad-magic row the bytes 28 b5 2f fe are read
  // little-endian, which gives the 0xFE2FB528 of the message.
  const std::vector<LoadCase> cases = {
      {"unsigned without key", [&] { return mw::assemble(plain, zst); }, false, ""},
      {"signed with key", [&] { return signed_file(plain, zst); }, true, ""},
      {"signed with gap, key", [&] { return signed_file(plain, zst, 9); }, true, ""},
      {"empty unsigned body without key", [] { return mw::make_header({}); }, false,
       "Compressed data too small for zstd frame"},
      {"empty unsigned body with key", [] { return mw::make_header({}); }, true, "No manifest signature found"},
      {"unsigned file with key", [&] { return mw::assemble(plain, zst); }, true, "No manifest signature found"},
      {"4097-byte signature with key",
       [&] {
         mw::HeaderFields h;
         h.signed_flag = 1;
         h.manifest_id = mw::xxh64(plain);
         Bytes f = with_header(h, zst);
         // Everything after the announced body counts as signature, so these fill bytes become one
         // of 4097 bytes.
         f.resize(f.size() + 4097, 1);
         return f;
       },
       true, "Manifest signature too large"},
      {"4097-byte signature without key",
       [&] {
         mw::HeaderFields h;
         h.signed_flag = 1;
         // The id has to match the body here, because this file is expected to load.
         h.manifest_id = mw::xxh64(plain);
         Bytes f = with_header(h, zst);
         f.resize(f.size() + 4097, 1);
         return f;
       },
       false, ""},
      {"255-byte signature",
       [&] {
         Bytes f = signed_file(plain, zst);
         // The 2048-bit key makes a 256-byte signature at the very end of the file, so dropping
         // one byte leaves 255.
         f.pop_back();
         return f;
       },
       true, "Invalid 255-byte digital signature"},
      {"signature over other bytes",
       [&] {
         Bytes f = signed_file(plain, zst, 4);
         // The gap takes bytes 28 to 31, right after the header. The body stays intact, so only
         // the signature check can notice the change.
         f[29] ^= 1;  // inside the gap: covered by the signature
         return f;
       },
       true, "Invalid 256-byte digital signature"},
      {"skippable frame first",
       [&] {
         // A zstd skippable frame: four bytes of magic, the little-endian length 3, then three
         // bytes that the decoder must step over without adding output.
         Bytes body = manifest_test::from_hex("50 2a 4d 18 03 00 00 00 aa bb cc");
         body.insert(body.end(), zst.begin(), zst.end());
         return mw::assemble(plain, body);
       },
       false, ""},
      {"bad zstd magic", [&] { return mw::assemble(plain, manifest_test::from_hex("28 b5 2f fe 00 00")); }, false,
       "Invalid zstd magic number: 0xFE2FB528"},
      {"two frames",
       [&] {
         // Each part becomes a frame of its own, and the output of both must be joined before the
         // id, taken over all of `plain`, can match.
         const Bytes half1(plain.begin(), plain.begin() + 10), half2(plain.begin() + 10, plain.end());
         Bytes body = mw::zstd_compress(half1);
         const Bytes second = mw::zstd_compress(half2);
         body.insert(body.end(), second.begin(), second.end());
         return mw::assemble(plain, body);
       },
       false, ""},
      {"cut in the last frame",
       [&] { return mw::assemble(plain, Bytes(zst.begin(), zst.end() - 3)); }, false,
       "Error decompressing manifest body: incomplete frame"},
      {"announced size 0",
       [&] {
         Bytes f = mw::assemble(plain, zst);
         // Bytes 24 to 27 hold the announced unpacked size. Zero announces nothing, so the output
         // is not measured against it.
         std::fill(f.begin() + 24, f.begin() + 28, 0);
         return f;
       },
       false, ""},
      {"announced size too small",
       [&] {
         Bytes f = mw::assemble(plain, zst);
         // Little-endian 1, so unpacking stops as soon as a second byte would come out.
         f[24] = 1;
         f[25] = f[26] = f[27] = 0;
         return f;
       },
       false, "Error decompressing manifest body: output exceeds 1 bytes"},
      {"manifest id differs",
       [&] {
         mw::HeaderFields h;
         // The message gives the hash of the unpacked body first and the header's value after
         // "Expected".
         h.manifest_id = 0xAB;
         return with_header(h, zst);
       },
       false, fmt::format("Invalid manifest ID {:016X}: Expected 00000000000000AB", mw::xxh64(plain))},
      {"body that is not MessagePack of a manifest",
       [] {
         // MessagePack for `true`. The id is derived from this same byte and matches, so the
         // failure comes from decoding.
         const Bytes body = manifest_test::from_hex("c3");
         return mw::assemble(body, mw::zstd_compress(body));
       },
       false, "Error decoding msgpack manifest body: invalid type: boolean `true`, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = reader_for(c.file(), c.with_key ? std::optional<Bytes>(test_key_der()) : std::nullopt);
    auto loaded = reader.load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      EXPECT_EQ(reader.manifest(), small_manifest());
    } else {
      EXPECT_EQ(error_text(loaded), "Invalid data: " + c.error);
      EXPECT_FALSE(reader.is_loaded());
      // A failed load keeps the raw bytes, while a successful one releases them.
      EXPECT_GT(reader.raw_size(), 0u);
    }
  }
}

TEST(ManifestReader, RefusesKeysItCannotUse) {
  const Bytes plain = mw::encode_body(small_manifest());
  const Bytes file = signed_file(plain, mw::zstd_compress(plain));
  const auto weak = mw::KeyPair::generate(512);
  Bytes trailing = test_key_der();
  trailing.push_back(0);
  // The trailing byte shows that a valid key followed by anything is refused. The last entry is an
  // empty key, not an absent one: it must fail instead of switching the signature check off.
  for (const Bytes& key : {weak.public_der(), trailing, Bytes{0x30, 0x03, 0x02, 0x01}, Bytes{}}) {
    auto reader = reader_for(file, key);
    EXPECT_EQ(error_text(reader.load()), "Invalid data: Failed to parse manifest public key");
  }
}

TEST(ManifestReader, SuccessfulLoadReleasesBytesAndASecondLoadFails) {
  const Bytes plain = mw::encode_body(small_manifest());
  auto reader = reader_for(mw::assemble(plain, mw::zstd_compress(plain)));
  ASSERT_TRUE(reader.load().has_value());
  EXPECT_EQ(reader.raw_size(), 0u);
  // The checks across records built it; it is kept for the first user.
  EXPECT_TRUE(reader.chunk_index_built());
  EXPECT_EQ(reader.manifest_id(), mw::xxh64(plain));
  // The first load gave the buffer away, so the second finds no bytes, not even a header.
  EXPECT_EQ(error_text(reader.load()), "Invalid data: Truncated manifest header");
  // The failed second load leaves the manifest of the first in place.
  EXPECT_EQ(reader.manifest(), small_manifest());
}

TEST(ManifestReader, HeaderStaysAfterALaterFailure) {
  const Bytes plain = mw::encode_body(small_manifest());
  mw::HeaderFields h;
  // Not the hash of the body, so load() fails after the header has been parsed and stored.
  h.manifest_id = 1;
  auto reader = reader_for(with_header(h, mw::zstd_compress(plain)));
  EXPECT_FALSE(reader.load().has_value());
  ASSERT_TRUE(reader.stored_header().has_value());
  // header() works although the load failed: it needs the stored header, not a loaded manifest.
  EXPECT_EQ(reader.header().manifest_id, 1u);
}

TEST(ManifestReader, AccessorsOfEmptyLists) {
  const Bytes plain = mw::encode_body(Manifest{});
  auto reader = reader_for(mw::assemble(plain, mw::zstd_compress(plain)));
  // Null both before loading and after loading an empty list, so null does not tell a caller
  // whether load() has run.
  EXPECT_EQ(reader.files(), nullptr);
  ASSERT_TRUE(reader.load().has_value());
  EXPECT_EQ(reader.files(), nullptr);
  EXPECT_EQ(reader.chunking_parameters(), nullptr);
  // The index, unlike the lists, is an empty object and not null when there are no chunks.
  EXPECT_TRUE(reader.chunk_index()->empty());
}

TEST(ManifestReader, LoadSpans) {
  // Has to be in place before the load, so that the record logged afterwards lands in its sink.
  runtime::log::CaptureScope capture;
  const Bytes plain = mw::encode_body(small_manifest());
  auto reader = reader_for(signed_file(plain, mw::zstd_compress(plain)), test_key_der());
  ASSERT_TRUE(reader.load().has_value());
  // The load logs nothing itself; what it must not do is leave spans open.
  runtime::log::info("t", "after");
  ASSERT_EQ(capture.sink().find("after").size(), 1u);
  EXPECT_TRUE(capture.sink().find("after")[0].spans.empty());
}

// A body that unpacks past what its header announces is cut off at the
// announced size (the limit where none is announced), wherever its extra
// bytes hide: the real body's frame followed by a frame of zeros.
TEST(ManifestReader, ABodyThatGoesOnPastItsAnnouncedSizeIsRefused) {
  const Bytes plain = mw::encode_body(small_manifest());
  struct Case {
    std::string name;
    // Length of the second frame's output; 0 adds no second frame.
    std::uint64_t zeros;
    std::uint32_t announced;  // 0: the header announces nothing
    std::uint64_t limit;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"nothing hidden, exact size", 0, static_cast<std::uint32_t>(plain.size()), 0, ""},
      {"zeros past the announced size", 1 << 20, static_cast<std::uint32_t>(plain.size()), 0,
       fmt::format("Error decompressing manifest body: output exceeds {} bytes", plain.size())},
      {"one byte past", 1, static_cast<std::uint32_t>(plain.size()), 0,
       fmt::format("Error decompressing manifest body: output exceeds {} bytes", plain.size())},
      {"nothing announced, past the limit", 1 << 20, 0, 4096,
       "Error decompressing manifest body: output exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = mw::zstd_compress(plain);
    if (c.zeros != 0) {
      const Bytes zeros = mw::zstd_zeros(c.zeros);
      body.insert(body.end(), zeros.begin(), zeros.end());
    }
    mw::HeaderFields h;
    // Hash of the real body alone. Extra zeros would also break the id, so the expected text
    // proves that unpacking was stopped earlier.
    h.manifest_id = mw::xxh64(plain);
    h.uncompressed_size = c.announced;
    auto reader = reader_for(with_header(h, body), std::nullopt, c.limit);
    auto loaded = reader.load();
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    } else {
      EXPECT_EQ(error_text(loaded), "Invalid data: " + c.error);
    }
  }
}

// Records that cannot all be true of one release are refused at load,
// naming the record: a file whose size is not the sum of its chunks', and a
// link whose target leaves the root or loops once the release's other links
// are followed.
TEST(ManifestReader, RefusesRecordsTheReleaseCannotMean) {
  auto link = [](Manifest& m, std::int64_t dir, std::string name, std::string target) {
    patcher::patch::File f;
    // small_manifest() already uses id 1, so the first link gets 2. Size and chunks are left
    // unset, which the size check accepts.
    f.id = static_cast<std::int64_t>(m.files.size()) + 1;
    f.directory_id = dir;
    f.name = std::move(name);
    f.symlink_target = std::move(target);
    m.files.push_back(std::move(f));
  };
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    std::string error;  // empty: loads
  };
  // Chunk 5 holds 20 bytes, so only size 20 agrees with it; with the list cleared the sum is 0.
  // The row with chunk 99, which no bundle holds, still loads.
  const std::vector<Case> cases = {
      {"size equal to the chunks", [](Manifest&) {}, ""},
      {"size shorter than the chunks", [](Manifest& m) { m.files[0].size = 10; },
       "File \"Game/a.pak\" in manifest has size 10 but its chunks hold 20 bytes"},
      {"size longer than the chunks", [](Manifest& m) { m.files[0].size = 21; },
       "File \"Game/a.pak\" in manifest has size 21 but its chunks hold 20 bytes"},
      {"size without chunks", [](Manifest& m) { m.files[0].chunk_ids.clear(); },
       "File \"Game/a.pak\" in manifest has size 20 but its chunks hold 0 bytes"},
      {"a chunk the release does not hold is left to the fetch", [](Manifest& m) { m.files[0].chunk_ids = {5, 99}; },
       ""},
      {"links that stay inside",
       [&](Manifest& m) {
         m.directories.push_back({2, 1, "sub"});
         // s1 is Game itself, so s2 reaches Game/a.pak through it, and s3 arrives there through
         // s2.
         link(m, 1, "s1", ".");
         link(m, 2, "s2", "../s1/a.pak");
         link(m, 0, "s3", "Game/sub/s2");
       },
       ""},
      {"a chain that leaves the root",
       [&](Manifest& m) {
         m.directories.push_back({2, 1, "sub"});
         link(m, 1, "s1", ".");
         // By text alone this ends at the root: Game/sub, Game, Game/s1, Game, root. Followed
         // through s1 it goes Game, Game, root, outside.
         link(m, 2, "s2", "../s1/../..");
         link(m, 0, "s3", "Game/sub/s2/outside");
       },
       // s2 already leaves (through s1, which is Game itself): the first
       // record refused is named.
       "Symbolic link \"Game/sub/s2\" leads out of the install root through the links it passes: "
       "\"../s1/../..\""},
      {"a chain that leaves only at the end",
       [&](Manifest& m) {
         m.directories.push_back({2, 1, "sub"});
         link(m, 1, "s1", ".");
         // Ends at the root, which is allowed. Only the further ".." that s3 adds goes outside.
         link(m, 2, "s2", "../s1/..");
         link(m, 0, "s3", "Game/sub/s2/..");
       },
       "Symbolic link \"s3\" leads out of the install root through the links it passes: \"Game/sub/s2/..\""},
      {"a link through a directory link",
       [&](Manifest& m) {
         link(m, 0, "up", "Game/..");  // the root itself: fine alone
         // "up" is the root, so the ".." after it leaves, though the text alone would stop at the
         // root.
         link(m, 1, "deep", "../up/..");
       },
       "Symbolic link \"Game/deep\" leads out of the install root through the links it passes: "
       "\"../up/..\""},
      {"two links pointing at each other",
       [&](Manifest& m) {
         link(m, 0, "a", "b");
         link(m, 0, "b", "a");
       },
       "Symbolic link \"a\" never resolves: its chain of links loops"},
      {"a link to itself", [&](Manifest& m) { link(m, 1, "self", "self/x"); },
       "Symbolic link \"Game/self\" never resolves: its chain of links loops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manifest for each case, so that edits don't add up.
    Manifest m = small_manifest();
    c.edit(m);
    const Bytes plain = mw::encode_body(m);
    // Signed with the matching key: a valid signature does not excuse records that contradict each
    // other.
    auto reader = reader_for(signed_file(plain, mw::zstd_compress(plain)), test_key_der());
    auto loaded = reader.load();
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    } else {
      EXPECT_EQ(error_text(loaded), "Invalid data: " + c.error);
      EXPECT_FALSE(reader.is_loaded());
    }
  }
}

using ManifestReaderDeathTest = ::testing::Test;

TEST_F(ManifestReaderDeathTest, UnloadedAccessorsAbort) {
  // Runs each death check in a freshly started process instead of a bare fork, which matters once
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto reader = reader_for({});
  EXPECT_DEATH((void)reader.header(), "manifest not loaded - call load\\(\\) first");
  EXPECT_DEATH((void)reader.manifest(), "manifest not loaded - call load\\(\\) first");
  EXPECT_DEATH((void)reader.manifest_id(), "manifest not loaded - call load\\(\\) first");
  // This accessor does not abort before a load; it gives an empty index.
  EXPECT_TRUE(reader.chunk_index()->empty());
}

}  // namespace
