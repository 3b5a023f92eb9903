/*
 * Pins down the canonical encoding of a manifest, a MessagePack form whose XXH64 hash becomes the
 * id of a merged manifest, and the merge built on it. Small manifests are compared with bytes and
 * digests written out here; larger ones are encoded into memory, hashed in one call and compared
 * with the streamed digest. The merge tests wrap manifests as loaded readers, pair them with
 * endpoint groups and hand the list over by move. A change to the encoding changes the ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <xxhash.h>

#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/patch/manifest/canonical_encoder.hpp"
#include "patcher/patch/manifest/body_digest.hpp"
#include "testing/manifest_writer/writer.hpp"

// The file's names and its using-directive stay in a namespace of their own:
// in a unity batch a directive at file scope would reach the files after it.
namespace manifest_merge_test {
namespace {

using namespace ::patcher::patch;
namespace mbd = ::patcher::patch::manifest_body_digest;
using Bytes = std::vector<std::uint8_t>;

class Collect final : public mbd::ByteSink {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  Bytes bytes;
};

Bytes canonical(const Manifest& m) {
  Collect c;
  EXPECT_TRUE(mbd::encode_canonical(m, c));
  return c.bytes;
}

// Encodes a MessagePack fixstr, whose length sits in the low five bits of the first byte, so at
// most 31 characters. For "uncompressed_size" with 17 characters the byte is 0xA0 | 17 = 0xB1.
Bytes str_bytes(std::string_view s) {
  Bytes out;
  out.reserve(s.size() + 1);
  out.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));
  for (char ch : s) out.push_back(static_cast<std::uint8_t>(ch));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    for (std::uint8_t b : p) out.push_back(b);
  return out;
}

// Makes a reader that counts as loaded without parsing a file.
PatchManifestReader loaded(Manifest m, std::uint64_t id = 1) {
  ManifestHeader h;
  h.manifest_id = id;
  return PatchManifestReader::loaded(h, std::move(m));
}

struct KnownAnswer {
  const char* name;
  Manifest manifest;
  Bytes encoding;
  std::uint64_t digest;
};

std::vector<KnownAnswer> known_answers() {
  Manifest one_tag;
  one_tag.tags = {{1, "a"}};
  Manifest one_bundle;
  // -1 fits the one-byte form 0xFF and 100 is the plain byte 0x64, while 200 needs the prefix
  // 0xCC.
  one_bundle.bundles = {{1, 7, {{-1, 100, 200}}}};
  // Empty lists are left out, so the empty manifest is 0x80, a map of no entries. In the others
  // 0x81 is a map of one, 0x91 an array of one, and 0x82 or 0x83 starts an entry with two or three
  // fields.
  return {
      {"empty", Manifest{}, {0x80}, 0x841226287060849FULL},
      {"one_tag", one_tag,
       concat({{0x81}, str_bytes("tags"), {0x91, 0x82}, str_bytes("id"), {0x01}, str_bytes("name"), str_bytes("a")}),
       0x29B47373DD354194ULL},
      {"one_bundle", one_bundle,
       concat({{0x81}, str_bytes("bundles"), {0x91, 0x83}, str_bytes("id"), {0x01}, str_bytes("endpoint_group_id"),
               {0x07}, str_bytes("chunks"), {0x91, 0x83}, str_bytes("id"), {0xFF}, str_bytes("compressed_size"), {0x64},
               str_bytes("uncompressed_size"), {0xCC, 0xC8}}),
       0x0C85548544967691ULL},
  };
}

TEST(ManifestMergeTest, CanonicalEncodingAndDigestKnownAnswers) {
  for (const KnownAnswer& k : known_answers()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(canonical(k.manifest), k.encoding);
    auto d = mbd::digest_manifest(k.manifest);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->digest, k.digest);
    EXPECT_EQ(d->length, k.encoding.size());
  }
}

TEST(ManifestMergeTest, IntegerAndOptionalForms) {
  struct Case {
    const char* name;
    Manifest manifest;
    Bytes needle;  // must occur in the encoding
    bool present;
  };
  File big;
  // 2^32 is the first value too large for four bytes, so it takes the prefix 0xCF and eight bytes.
  // The size 128 below is likewise just past 127, the end of the one-byte range.
  big.id = 0x100000000LL;
  big.size = 128;
  File plain;  // no chunk ids, no symlink target
  Manifest with_big, with_plain, with_key, with_key_bytes, with_neg;
  with_big.files = {big};
  with_plain.files = {plain};
  // An empty key loses its data field, so its map has one entry (0x81).
  with_key.keys = {{3, {}}};
  with_key_bytes.keys = {{3, {200}}};
  // -33 is just below -32, the end of the one-byte range, and -129 is just below int8: 0xFF7F read
  // as int16 is -129.
  with_neg.directories = {{-33, -129, "d"}};
  const std::vector<Case> cases = {
      {"file id 2^32", with_big, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"size 128", with_big, concat({str_bytes("size"), {0xCC, 0x80}}), true},
      {"13 entries without chunk ids", with_plain, {0x91, 0x8D}, true},
      {"no chunk_ids key", with_plain, str_bytes("chunk_ids"), false},
      {"symlink target nil", with_plain, concat({str_bytes("symlink_target"), {0xC0}}), true},
      {"empty key is id only", with_key, {0x91, 0x81, 0xA2, 'i', 'd', 0x03}, true},
      {"key byte 200", with_key_bytes, concat({str_bytes("data"), {0x91, 0xCC, 0xC8}}), true},
      {"int8 and int16", with_neg, {0xD0, 0xDF}, true},
      {"int16", with_neg, {0xD1, 0xFF, 0x7F}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes enc = canonical(c.manifest);
    const bool found = std::search(enc.begin(), enc.end(), c.needle.begin(), c.needle.end()) != enc.end();
    EXPECT_EQ(found, c.present);
  }
}

TEST(ManifestMergeTest, MergeConcatenatesStampsGroupsAndHashesTheCanonicalForm) {
  Manifest a = manifest_writer::sample_manifest();
  Manifest b = manifest_writer::sample_manifest();
  // Makes the last tag tell the sources apart, so that the check on tags.back() shows b's list
  // behind a's.
  b.tags = {{9, "other"}};
  std::vector<ImportedManifest> in;
  in.push_back({loaded(a), 11});
  in.push_back({loaded(b), 22});
  runtime::CancellationToken token;
  auto merged = mbd::encode(std::move(in), token);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const Manifest& m = merged->manifest();
  ASSERT_EQ(m.bundles.size(), a.bundles.size() + b.bundles.size());
  for (std::size_t i = 0; i < m.bundles.size(); ++i) {
    EXPECT_EQ(m.bundles[i].endpoint_group_id, i < a.bundles.size() ? 11 : 22);
  }
  EXPECT_EQ(m.files.size(), a.files.size() + b.files.size());  // duplicates stay
  EXPECT_EQ(m.tags.back().name, "other");
  const Bytes enc = canonical(m);
  EXPECT_EQ(merged->manifest_id(), XXH64(enc.data(), enc.size(), 0));  // independent one-shot hash
  // The merged header describes the plain encoding: it starts at 0, is not compressed, so both
  // sizes agree, and has no signature.
  EXPECT_EQ(merged->header().body_length, enc.size());
  EXPECT_EQ(merged->header().uncompressed_size, enc.size());
  EXPECT_EQ(merged->header().body_offset, 0u);
  EXPECT_FALSE(merged->header().is_signed());
}

TEST(ManifestMergeTest, LargeEncodingThroughTheBufferMatchesOneShotHash) {
  Manifest m;
  File f;
  f.name = std::string(70000, 'x');  // one write larger than the buffer
  // The ids take 1, 5 or 9 bytes: 0 takes one, those up to i = 4294 stay below 2^32, and from i =
  // 4295 (4295012885) they need eight bytes and a prefix. Values of uneven length can thus meet
  // the buffer's end at different places.
  for (int i = 0; i < 20000; ++i) f.chunk_ids.push_back(i * 1000003LL);
  m.files = {f, f};
  const Bytes enc = canonical(m);
  auto d = mbd::digest_manifest(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->digest, XXH64(enc.data(), enc.size(), 0));
  EXPECT_EQ(d->length, enc.size());
}

TEST(ManifestMergeTest, SwappingEntriesChangesTheDigest) {
  Manifest a, b;
  a.tags = {{1, "a"}};
  b.tags = {{2, "b"}};
  auto run = [&](bool swap) {
    std::vector<ImportedManifest> in;
    // Both sources share group 1, so only their order differs between the runs.
    in.push_back({loaded(swap ? b : a), 1});
    in.push_back({loaded(swap ? a : b), 1});
    return mbd::encode(std::move(in), runtime::CancellationToken{})->manifest_id();
  };
  EXPECT_NE(run(false), run(true));
}

TEST(ManifestMergeTest, Failures) {
  runtime::CancellationToken token;
  auto empty = mbd::encode({}, token);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Invalid data: no manifests provided for import");

  std::vector<ImportedManifest> in;
  in.push_back({loaded(manifest_writer::sample_manifest()), 1});
  // The unloaded reader stands between two loaded ones, so the check must cover more than the
  // first entry.
  in.push_back({PatchManifestReader(nullptr, std::nullopt, 0), 2});
  in.push_back({loaded(Manifest{}), 3});
  auto unloaded = mbd::encode(std::move(in), token);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().to_string(), "Invalid state: manifest reader must be loaded before import");

  runtime::CancellationToken cancelled;
  // Cancelled before the call, so the merge must notice the token itself; the input is otherwise
  // valid.
  cancelled.cancel();
  std::vector<ImportedManifest> one;
  one.push_back({loaded(Manifest{}), 1});
  auto c = ManifestCpuTask::Merge(std::move(one), cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<PatcherError::Cancelled>());
}

TEST(ManifestMergeTest, MergeJobOnThePool) {
  runtime::BlockingPool pool(2);
  std::vector<ImportedManifest> in;
  in.push_back({loaded(Manifest{}, 5), 1});
  auto merged = ManifestCpuTask::RunSync(pool, std::move(in), runtime::CancellationToken{});
  ASSERT_TRUE(merged);
  // The same value as the "empty" digest in known_answers.
  EXPECT_EQ(merged->manifest_id(), 0x841226287060849FULL);  // re-hashed, not the source's id
}

}  // namespace

}  // namespace manifest_merge_test
