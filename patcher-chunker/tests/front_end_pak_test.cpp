/*
 * Runs the pak front end over paks built in memory and checks where it cuts and which error chain
 * it reports. Most tests build bytes with pak_file, or with raw_pak around a hand-made index, and
 * pass them to expect_pak, which chunks them and compares the result with expected pieces. Others
 * use special sources that fail, change or compute their bytes on read. The error tests follow the
 * order of loading: container header, footer, index location, key and hash, then the index
 * entries. Offsets into records and footers here depend on the layouts the support header writes,
 * so both have to change together.
 */
#include <functional>

#include "patcher-chunker/file_types/unreal_pak/pak_index.hpp"
#include "patcher-chunker/tests/front_end_pak_support.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker::front_end_test {
namespace {

// The file type number that selects the pak front end in run_front_end.
constexpr std::uint8_t kPak = 1;

// The context carries a key only when one is given, so a test can tell a missing key from a wrong
// one.
PatchChunkerContext with_key(std::optional<std::string> key) {
  auto c = small_chunks();
  if (key) c.pak_key = std::make_shared<const std::string>(*key);
  return c;
}

// An empty error means success. With an error, the pieces are those already emitted before the
// failure, often none. The same context goes to the run and to the check, since both depend on its
// chunk settings.
void expect_pak(const Bytes& data, const std::vector<Piece>& pieces, const std::string& error = "",
                std::optional<std::string> key = std::nullopt) {
  MemorySource source(data);
  auto context = with_key(key);
  expect_pieces(run_front_end(source, kPak, 0, data.size(), context), data, pieces, error, context);
}

// Pieces of a pak written by pak_file, shifted by `base`: the lead, one per
// entry up to the next record, the last up to its data end, then the rest.
std::vector<Piece> entry_pieces(const PakFile& f, std::uint64_t base = 0) {
  std::vector<Piece> out;
  // Drops empty ranges, so a pak without a lead gets no piece at its start.
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    if (a < b) out.push_back({base + a, base + b});
  };
  add(0, f.record_at.front());
  // Bytes between an entry's data and the next record stay with the earlier entry. With a lead of
  // 100, a 53-byte record, 1500 data bytes and a gap of 7, the piece is 100 to 1660.
  for (std::size_t j = 0; j + 1 < f.record_at.size(); ++j) add(f.record_at[j], f.record_at[j + 1]);
  add(f.record_at.back(), f.data_end.back());
  add(f.data_end.back(), f.bytes.size());
  return out;
}

// Writes just the mount point; the callback adds everything behind it, the entry count included.
// The version 10 to 12 tests use it as well.
Bytes flat_index(std::function<void(Bytes&)> entries, std::string_view mount = "/") {
  Bytes index;
  put_pak_string(index, mount);
  entries(index);
  return index;
}

TEST(PakFrontEnd, EveryVersionPlainAndEncrypted) {
  struct Layout {
    std::uint32_t version;
    bool narrow;
  };
  // Version 8 appears twice because its compression field is 32 or 8 bits wide, depending on how
  // many method names the footer has.
  const Layout layouts[] = {{5, false}, {6, false}, {7, false}, {8, false}, {8, true},
                            {9, false}, {10, false}, {11, false}, {12, false}};
  for (const auto& layout : layouts) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "version " << layout.version << (layout.narrow ? " narrow" : "")
                                      << (encrypted ? " encrypted" : " plain"));
      PakSpec s;
      s.version = layout.version;
      s.narrow_method = layout.narrow;
      s.encrypt_index = encrypted;
      s.lead = 100;
      // One entry with a gap behind it, one compressed and one encrypted, whose 1001 bytes are
      // stored as 1008. From version 10 the second is listed as a full record, so both entry lists
      // of those versions are in use.
      s.entries = {PakEntry{"Content/a.bin", 1500, false, false, false, 7},
                   PakEntry{"Content/b.bin", 2400, true, false, true},
                   PakEntry{"Content/c.bin", 1001, false, true}};
      auto f = pak_file(s);
      // The key is passed for encrypted indexes only, so the plain ones must load without it.
      expect_pak(f.bytes, entry_pieces(f), "", encrypted ? std::optional(test_pak_key()) : std::nullopt);
    }
  }
}

TEST(PakFrontEnd, Tilings) {
  {
    SCOPED_TRACE("no entries: one piece");
    PakSpec s;
    s.entries = {};
    auto f = pak_file(s);
    // Without entries nothing marks a cut, so index and footer share one piece.
    expect_pak(f.bytes, {{0, f.bytes.size()}});
  }
  {
    SCOPED_TRACE("an entry-count hint far beyond what the index holds");
    Bytes index = flat_index([](Bytes& b) {
      // The count claims UINT32_MAX entries, but the area of encoded entries is 0 bytes long and
      // the list of full records is empty. What those hold decides the result, which is a pak
      // without entries.
      put_le<std::uint32_t>(b, UINT32_MAX);
      put_le<std::uint64_t>(b, 0);
      put_le<std::uint32_t>(b, 0);
      put_le<std::uint32_t>(b, 0);
      put_le<std::uint32_t>(b, 0);
      put_le<std::uint32_t>(b, 0);
    });
    auto pak = raw_pak(12, random_bytes(500, 4), index);
    expect_pak(pak, {{0, pak.size()}});
  }
  {
    SCOPED_TRACE("index out of offset order");
    PakSpec s;
    s.version = 6;
    s.reverse_index = true;
    // Pieces have to follow the offsets, not the listing. The gap of 40 behind the last entry goes
    // to the trailing piece, since the last entry's piece stops at its data.
    s.entries = {PakEntry{"a", 900}, PakEntry{"b", 1200}, PakEntry{"c", 300, false, false, false, 40}};
    auto f = pak_file(s);
    expect_pak(f.bytes, entry_pieces(f));
  }
  {
    SCOPED_TRACE("two entries with the same offset: the one listed later ends the piece");
    Bytes index;
    put_pak_string(index, "/");
    put_le<std::uint32_t>(index, 3);
    struct Listed {
      const char* name;
      std::uint64_t offset, len;
    };
    for (auto e : {Listed{"lead", 0, 100}, Listed{"a", 1000, 2000}, Listed{"again/a", 1000, 500}}) {
      put_pak_string(index, e.name);
      append(index, entry_record(e.offset, PakEntry{"", e.len}, true));
    }
    auto pak = raw_pak(8, random_bytes(4000, 1), index);
    // The piece from 1000 ends at 1000 + 53 + 500 = 1553, from the entry of 500 bytes listed last,
    // not at 3053. The first entry's piece runs on to 1000 although its own data ends at 153.
    expect_pak(pak, {{0, 1000}, {1000, 1553}, {1553, pak.size()}});
  }
  {
    SCOPED_TRACE("last entry ends at the pak's end: no trailing piece");
    // The entry's record is the start of the index; its data runs over the footer.
    PakEntry e{"a", 0};
    Bytes index;
    put_pak_string(index, "/");
    put_le<std::uint32_t>(index, 1);
    put_pak_string(index, "a");
    // Remembers where the record starts so that it can be overwritten once its values are known.
    const std::size_t record_at_index = index.size();
    append(index, entry_record(0, e, true));
    Bytes body = random_bytes(3000, 2);
    // Built only to learn the total size. The record's length does not depend on its values, so
    // the second pak has the same size.
    auto pak = raw_pak(7, body, index);
    // Entry at 3000 (the index), its data running to the pak's end.
    e.data_len = pak.size() - 3000 - 53;
    Bytes index2 = index;
    auto record = entry_record(3000, e, true);
    std::copy(record.begin(), record.end(), index2.begin() + long(record_at_index));
    // Rebuilt instead of patched in place, because the footer holds a hash of the index.
    pak = raw_pak(7, body, index2);
    expect_pak(pak, {{0, 3000}, {3000, pak.size()}});
  }
}

TEST(PakFrontEnd, EncodedEntryDataSizes) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> encode;  // one encoded entry at offset 0
    // Length of the full record in front of the data, even though the index holds the short form:
    // 53 bytes, or 57 plus 16 per block when compressed.
    std::uint64_t record_len;
    std::uint64_t data_size;
  };
  const Case cases[] = {
      {"explicit block size, 64-bit offset and size",
       [](Bytes& b) {
         // The low six bits are all set, so the block size follows as its own number. With the top
         // three bits clear, the offset and the size take 64 bits each.
         put_le<std::uint32_t>(b, 63);
         put_le<std::uint32_t>(b, 0x10000);
         put_le<std::uint64_t>(b, 0);
         put_le<std::uint64_t>(b, 1234);
       },
       53, 1234},
      {"uncompressed, encrypted: rounded up to 16",
       [](Bytes& b) {
         // Bit 22 marks encryption, and bits 30 and 31 make the size and the offset 32 bits wide.
         // Being uncompressed, the entry has no separate stored size, and 1001 rounds up to 1008.
         put_le<std::uint32_t>(b, (1u << 22) | (3u << 30));
         put_le<std::uint32_t>(b, 0);
         put_le<std::uint32_t>(b, 1001);
       },
       53, 1008},
      {"one block, not encrypted: the stored size",
       [](Bytes& b) {
         // No block list follows a single unencrypted block, so the stored size 777 is the data
         // size. 9000 is the uncompressed size and must not be used.
         put_le<std::uint32_t>(b, (1u << 6) | (1u << 23) | (7u << 29));
         put_le<std::uint32_t>(b, 0);
         put_le<std::uint32_t>(b, 9000);
         put_le<std::uint32_t>(b, 777);
       },
       57 + 16, 777},
      {"one encrypted block: its size rounded up",
       [](Bytes& b) {
         // With bit 22 set, the block's own size follows the stored size, even for one block. 770
         // rounds up to 784, the next multiple of 16.
         put_le<std::uint32_t>(b, (1u << 6) | (1u << 22) | (1u << 23) | (7u << 29));
         put_le<std::uint32_t>(b, 0);
         put_le<std::uint32_t>(b, 9000);
         put_le<std::uint32_t>(b, 777);
         put_le<std::uint32_t>(b, 770);
       },
       57 + 16, 784},
      {"three blocks: their sum, 64-bit stored size",
       [](Bytes& b) {
         // Bit 29 is clear, so the stored size takes 64 bits. Its value 5 contradicts the blocks
         // on purpose: 100 + 200 + 301 = 601 has to win.
         put_le<std::uint32_t>(b, (3u << 6) | (2u << 23) | (6u << 29));
         put_le<std::uint32_t>(b, 0);
         put_le<std::uint32_t>(b, 9000);
         put_le<std::uint64_t>(b, 5);
         for (std::uint32_t v : {100u, 200u, 301u}) put_le<std::uint32_t>(b, v);
       },
       57 + 48, 601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes encoded;
    c.encode(encoded);
    Bytes index;
    put_pak_string(index, "/");
    put_le<std::uint32_t>(index, 1);
    put_le<std::uint64_t>(index, 0);
    put_le<std::uint32_t>(index, 0);
    // The flag announces 36 more bytes, which the reader has to step over to find the encoded
    // entries. EveryVersionPlainAndEncrypted does the same with the path hash index flag instead.
    put_le<std::uint32_t>(index, 1);  // a full directory index
    index.resize(index.size() + 36, 0);
    put_le<std::uint32_t>(index, std::uint32_t(encoded.size()));
    append(index, encoded);
    put_le<std::uint32_t>(index, 0);
    const Bytes body = random_bytes(3000, 3);
    auto pak = raw_pak(11, body, index);
    // The only entry starts at 0, so its record and data form the first piece: 53 + 1234 = 1287 in
    // the first case.
    const std::uint64_t end = c.record_len + c.data_size;
    expect_pak(pak, {{0, end}, {end, pak.size()}});
  }
}

TEST(PakFrontEnd, Container) {
  PakSpec s;
  auto f = pak_file(s);
  {
    SCOPED_TRACE("container piece in front of the pak");
    auto data = pfs_container(f.bytes, 500);
    // The header's 72 bytes and the lead of 500 put the pak at 572, so its pieces move by that
    // much and one piece covers what lies in front.
    auto pieces = entry_pieces(f, 572);
    pieces.insert(pieces.begin(), {0, 572});
    expect_pak(data, pieces);
  }
  {
    SCOPED_TRACE("embedded pak fills the range: no container piece");
    // Leaves 72 bytes free at the start, which the container header then overwrites without
    // touching a record or the index.
    s.lead = 72;
    auto g = pak_file(s);
    Bytes data = g.bytes;
    // The embedded size equals the whole range, so the pak starts at 0 and the header counts as
    // the pak's own lead.
    auto header = pfs_container({}, 0, 3, 0, data.size());
    std::copy(header.begin(), header.end(), data.begin());
    expect_pak(data, entry_pieces(g));
  }
}

// Changes its bytes after the first read: the container header read twice differs.
class ChangingSource final : public PatchChunkerSource {
 public:
  explicit ChangingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Copies without a range check, so reads have to stay inside the bytes.
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    // Spoils the first letter of the container magic once a read is done: the first read sees
    // PFSC, later ones see XFSC.
    bytes_[0] = 'X';
    return {};
  }

 private:
  Bytes bytes_;
};

TEST(PakFrontEnd, ContainerAndFooterErrors) {
  const auto f = pak_file(PakSpec{});
  auto footer_version = [&](std::uint32_t v) {
    Bytes b = f.bytes;
    // In a version 8 footer, 16 bytes, the encryption flag and the 4-byte magic come before the
    // version, hence 21. The index hash does not cover the footer, so only the version is wrong.
    set_le<std::uint32_t>(b, f.footer_at + 21, v);
    return b;
  };
  auto short_footer = [&] {  // a version 8 footer with three method names matches no layout
    // Cuts two of the five 32-byte method names off the end.
    Bytes b(f.bytes.begin(), f.bytes.end() - 64);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    // What is emitted before the error: the 100-byte embedded pak still yields its container
    // piece, 72 + 28 = 100, and then fails.
    std::vector<Piece> pieces;
    std::string error;
  };
  const Case cases[] = {
      {"71 bytes", random_bytes(71, 1), {}, "Error reading Pak info / Invalid data: Truncated Pak file of size 71"},
      {"bare pak of 150 bytes", random_bytes(150, 1), {},
       "Error reading Pak info / Invalid data: Truncated Pak file of size 150"},
      {"embedded pak of 100 bytes", pfs_container(random_bytes(100, 2), 28), {{0, 100}},
       "Error reading Pak info / Invalid data: Truncated Pak file of size 100"},
      {"container format 2", pfs_container(f.bytes, 0, 2), {},
       "Invalid data: Unsupported Sony PFS container format version 2"},
      {"compressed container", pfs_container(f.bytes, 0, 3, 1), {},
       "Invalid data: Unsupported compressed Sony PFS container"},
      {"embedded size 0", pfs_container(f.bytes, 0, 3, 0, 0), {}, "Invalid data: Invalid Sony PFS container header"},
      {"embedded size above the range", pfs_container(f.bytes, 0, 3, 0, f.bytes.size() + 73), {},
       "Invalid data: Invalid Sony PFS container header"},
      {"version 4", footer_version(4), {}, "Error reading Pak info / Invalid data: Unsupported Pak file version 4"},
      {"version 13", footer_version(13), {}, "Error reading Pak info / Invalid data: Unsupported Pak file version 13"},
      {"no magic", random_bytes(5000, 3), {}, "Error reading Pak info / Invalid data: Error reading Pak"},
      {"supported version in no known layout", short_footer(), {},
       "Error reading Pak info / Invalid data: Error reading Pak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pak(c.data, c.pieces, c.error);
  }
  {
    SCOPED_TRACE("header changed between the two reads");
    ChangingSource source(pfs_container(f.bytes, 0));
    // The range is the pak plus its 72-byte header. In the table above, an embedded size of the
    // pak plus 73 is therefore just one byte too large.
    auto out = run_front_end(source, kPak, 0, f.bytes.size() + 72);
    EXPECT_EQ(chain_text(out.error), "Invalid data: Not a Sony PFS container");
  }
  struct ReadCase {
    const char* name;
    std::uint64_t fail_at;
    std::string error;
  };
  // The longest footer is version 9 with 61 + 1 + 5 * 32 = 222 bytes, so that many bytes from the
  // end is where the footer read starts. The outer context in each message shows which stage
  // failed.
  const ReadCase reads[] = {
      {"first 72 bytes", 0, "Invalid data: Error reading Pak"},
      {"footer area", f.bytes.size() - 222, "Error reading Pak info / Invalid data: Error reading Pak"},
      {"index", f.index_at, "Error loading Pak file entries / Invalid data: Error reading Pak"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    FailReadAtSource source(f.bytes, c.fail_at);
    expect_pieces(run_front_end(source, kPak, 0, f.bytes.size()), f.bytes, {}, c.error);
  }
}

TEST(PakFrontEnd, IndexLoadErrors) {
  PakSpec plain;
  const auto f = pak_file(plain);
  PakSpec enc;
  enc.encrypt_index = true;
  const auto e = pak_file(enc);
  auto with_footer = [](const PakFile& p, std::uint64_t offset, std::uint64_t size) {
    Bytes b = p.bytes;
    // The index offset sits at byte 25 of a version 8 footer, behind the version, and the index
    // size 8 bytes later.
    set_le<std::uint64_t>(b, p.footer_at + 25, offset);
    set_le<std::uint64_t>(b, p.footer_at + 33, size);
    return b;
  };
  auto flipped = f.bytes;
  // One changed bit leaves the length alone, so the hash is the check that has to catch it, before
  // the entries are parsed.
  flipped[f.index_at + 20] ^= 1;
  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::string> key;
    std::string error;
  };
  const std::string entries = "Error loading Pak file entries / Invalid data: ";
  // The first index ends one byte past the pak. In the second, the offset plus 10 wraps round to
  // 4, so a plain sum would look valid. The wrong key has the right length of 32, so only the
  // decrypted index can give it away.
  const Case cases[] = {
      {"index beyond the pak", with_footer(f, f.bytes.size() - f.index_len + 1, f.index_len), {},
       entries + "Invalid entries offset"},
      {"index end overflows", with_footer(f, UINT64_MAX - 5, 10), {}, entries + "Invalid entries offset"},
      {"plain index with another hash", flipped, {},
       entries + "Invalid Pak file index of size " + std::to_string(f.index_len)},
      {"encrypted, no key", e.bytes, {}, entries + "Pak file decryption key wasn't provided"},
      {"encrypted, 16-byte key", e.bytes, std::string(16, 'k'), entries + "Invalid 16-byte decryption key"},
      {"encrypted, wrong key", e.bytes, std::string(32, 'k'), entries + "Incorrect Pak file key"},
      {"encrypted, size not a multiple of 16", with_footer(e, e.index_at, e.index_len - 1), test_pak_key(),
       entries + "Invalid Pak file index of size " + std::to_string(e.index_len - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pak(c.data, {}, c.error, c.key);
  }
}

// A pak of zeros whose index is the `index_len` zero bytes at its start (an
// empty mount point and no entries), served without holding it in memory.
class ZeroIndexSource final : public PatchChunkerSource {
 public:
  explicit ZeroIndexSource(std::uint64_t index_len) {
    // The zeros are needed once for the hash and are freed when the constructor returns; read_at
    // makes them up again.
    Bytes zeros(std::size_t(index_len), 0);
    std::array<std::uint8_t, 20> hash{};
    SHA1(zeros.data(), zeros.size(), hash.data());
    PakSpec s;
    // Version 7 has a flat index, so four zero bytes read as an empty mount point and the next
    // four as zero entries.
    s.version = 7;
    footer_ = pak_footer(s, 0, index_len, hash);
    size_ = index_len + footer_.size();
  }
  std::uint64_t size() const { return size_; }
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    const std::uint64_t footer_at = size_ - footer_.size();
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      const std::uint64_t at = offset + i;
      // Zero up to the footer, then the footer's bytes. Reads may straddle the border, so each
      // byte is decided alone.
      buffer[i] = at < footer_at ? 0 : footer_[std::size_t(at - footer_at)];
    }
    return {};
  }

 private:
  Bytes footer_;
  std::uint64_t size_ = 0;
};

TEST(PakFrontEnd, IndexSizeLimit) {
  {
    SCOPED_TRACE("64 MiB accepted");
    ZeroIndexSource source(0x4000000);
    auto context = small_chunks();
    auto stream = PatchChunker::ChunkFileRange(read_settings(), context, source, kPak, 0, source.size());
    // Pulls only the first chunk: by then the index has been accepted, and cutting the other 64
    // MiB would just cost time. The result is an optional around an expected, so both layers are
    // checked.
    auto first = stream.next();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value()) << chain_text(first->error());
    EXPECT_EQ((*first)->offset, 0u);
  }
  {
    SCOPED_TRACE("one byte more refused");
    // 0x4000000 is 67108864, so this is 67108865, the size named in the message.
    ZeroIndexSource source(0x4000001);
    auto out = run_front_end(source, kPak, 0, source.size());
    EXPECT_EQ(chain_text(out.error),
              "Error loading Pak file entries / Invalid data: Index too large at 67108865 bytes");
    EXPECT_TRUE(out.chunks.empty());
  }
}

TEST(PakFrontEnd, IndexParseErrors) {
  const std::string prefix = "Error loading Pak file entries / Error loading Pak index / Invalid data: ";
  const Bytes body = random_bytes(4000, 5);
  auto one_entry = [](std::string name, std::uint64_t offset, PakEntry e = PakEntry{"", 100}) {
    // Captures by value, because the returned function runs after the arguments of one_entry are
    // gone.
    return [=](Bytes& b) {
      put_le<std::uint32_t>(b, 1);
      put_pak_string(b, name);
      append(b, entry_record(offset, e, true));
    };
  };
  auto then = [](Bytes raw) { return [=](Bytes& b) { append(b, raw); }; };
  struct Case {
    const char* name;
    std::uint32_t version;
    Bytes index;
    std::string error;
  };
  Bytes min_length;
  // A negative length marks UTF-16 text and is negated to get the unit count, but -2^31 has no
  // positive counterpart in 32 bits.
  put_le<std::int32_t>(min_length, INT32_MIN);
  put_le<std::uint32_t>(min_length, 0);
  Bytes lone_surrogate;
  put_le<std::uint32_t>(lone_surrogate, 1);
  // 0xD800 is a high surrogate and must be followed by a low one; here the terminator follows.
  put_pak_utf16(lone_surrogate, u"a\xD800");
  Bytes utf16_dots;
  put_le<std::uint32_t>(utf16_dots, 1);
  put_pak_utf16(utf16_dots, u"x\\..\\\u00e9");
  Bytes v10_long_area = flat_index([](Bytes& b) {
    put_le<std::uint32_t>(b, 0);
    put_le<std::uint64_t>(b, 0);
    put_le<std::uint32_t>(b, 0);
    put_le<std::uint32_t>(b, 0);
    put_le<std::uint32_t>(b, 100);  // 100 bytes of encoded entries that are not there
  });
  // Builds a version 10 to 12 index from two buffers: encoded entries, preceded by their size in
  // bytes, and full records, preceded by a count of 0 or 1. The declared total of 5 is not what
  // the errors under test come from.
  auto v10 = [](std::function<void(Bytes&, Bytes&)> fill) {
    return flat_index([=](Bytes& b) {
      put_le<std::uint32_t>(b, 5);
      put_le<std::uint64_t>(b, 0);
      put_le<std::uint32_t>(b, 0);
      put_le<std::uint32_t>(b, 0);
      Bytes encoded;
      Bytes full;
      fill(encoded, full);
      put_le<std::uint32_t>(b, std::uint32_t(encoded.size()));
      append(b, encoded);
      put_le<std::uint32_t>(b, full.empty() ? 0 : 1);
      append(b, full);
    });
  };
  // Each pak has a 4000-byte body, so an entry at 5000 lies outside it. UINT64_MAX - 3 rounded up
  // to 16 is 2^64, which wraps to 0. An unfinished flat entry is reported as truncated, a bad
  // range as an invalid offset, each with the entry's position.
  const Case cases[] = {
      {"mount point longer than the index", 8, Bytes{100, 0, 0, 0, 'a'}, prefix + "Invalid Pak file index"},
      {"mount point length -2^31", 8, min_length, prefix + "Invalid Pak file index"},
      {"no entry count", 8, flat_index([](Bytes& b) { b.push_back(1); }), prefix + "Invalid Pak file index"},
      {"entry missing", 8, flat_index([](Bytes& b) { put_le<std::uint32_t>(b, 1); }),
       prefix + "Truncated Pak file index entry 0"},
      {"entry record cut short", 8,
       flat_index([](Bytes& b) {
         put_le<std::uint32_t>(b, 1);
         put_pak_string(b, "a");
         // 40 zero bytes where the record needs 53.
         b.resize(b.size() + 40, 0);
       }),
       prefix + "Truncated Pak file index entry 0"},
      {"invalid UTF-16 name", 8, flat_index(then(lone_surrogate)), prefix + "Truncated Pak file index entry 0"},
      {"UTF-16 name with ..", 8, flat_index(then(utf16_dots)),
       prefix + "Invalid Pak file index entry 0 filename: x\\..\\\xC3\xA9"},
      {"entry outside the pak", 8, flat_index(one_entry("a", 5000)),
       prefix + "Invalid offset in Pak file index entry 0"},
      {"entry offset overflows", 8, flat_index(one_entry("a", UINT64_MAX - 10)),
       prefix + "Invalid offset in Pak file index entry 0"},
      {"encrypted size rounds past 64 bits", 8,
       flat_index(one_entry("a", 0, PakEntry{"", UINT64_MAX - 3, false, true})),
       prefix + "Invalid offset in Pak file index entry 0"},
      {"encoded area beyond the index", 10, v10_long_area, prefix + "Invalid Pak file index"},
      {"encoded entry cut short", 10,
       v10([](Bytes& encoded, Bytes&) {
         append(encoded, encoded_entry(0, PakEntry{"", 100}));
         // Six zero bytes hold a flags word but not the 64-bit offset it calls for. The first
         // entry is whole, so the error names entry 1.
         encoded.resize(encoded.size() + 6, 0);
       }),
       prefix + "Invalid Pak file encoded entry 1"},
      {"encoded entry outside the pak", 10,
       v10([](Bytes& encoded, Bytes&) { append(encoded, encoded_entry(5000, PakEntry{"", 100})); }),
       prefix + "Invalid Pak file encoded entry 0"},
      {"full entry cut short", 12,
       v10([](Bytes&, Bytes& full) { full.resize(30, 0); }), prefix + "Invalid Pak file encoded entry 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pak(raw_pak(c.version, body, c.index), {}, c.error);
  }
}

TEST(PakFrontEnd, FileNameParts) {
  struct Case {
    const char* name;
    bool refused;
  };
  // Both slashes separate parts, and only a part that is exactly one or two dots is refused. Dots
  // inside a longer part, three dots and an empty part pass.
  const Case cases[] = {
      {"../a", true}, {"a/..", true}, {"a/./b", true}, {"a\\..\\b", true}, {".", true}, {"..\\x", true},
      {"a..b", false}, {".x", false}, {"a//b", false}, {"x/.../y", false}, {"a\\.b", false},
  };
  const Bytes body = random_bytes(4000, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes index = flat_index([&](Bytes& b) {
      put_le<std::uint32_t>(b, 1);
      put_pak_string(b, c.name);
      append(b, entry_record(0, PakEntry{"", 100}, true));
    });
    auto pak = raw_pak(9, body, index);
    if (c.refused) {
      expect_pak(pak, {},
                 std::string("Error loading Pak file entries / Error loading Pak index / Invalid data: Invalid Pak "
                             "file index entry 0 filename: ") +
                     c.name);
    } else {
      // 53 bytes of record and 100 of data end the first piece at 153.
      expect_pak(pak, {{0, 153}, {153, pak.size()}});
    }
  }
}

TEST(PakFrontEnd, KeyStaysOutOfTheLog) {
  PakSpec s;
  s.encrypt_index = true;
  auto f = pak_file(s);
  // Has to exist before the run, so that events logged while the index is decrypted are captured.
  runtime::log::CaptureScope capture;
  MemorySource source(f.bytes);
  auto context = with_key(test_pak_key());
  auto out = run_front_end(source, kPak, 0, f.bytes.size(), context);
  // Success shows that the key was really used, without which its absence from the log would prove
  // nothing.
  EXPECT_FALSE(out.error) << chain_text(out.error);
  for (const auto& event : capture.sink().events()) {
    // Joins the message, the event's fields and the fields of the enclosing spans, so the key is
    // looked for in each of them.
    std::string all = event.message;
    for (const auto& field : event.fields) all += field.value;
    for (const auto& span : event.spans)
      for (const auto& field : span.fields) all += field.value;
    EXPECT_EQ(all.find(test_pak_key()), std::string::npos);
  }
}

TEST(PakKeyHex, ParsesOnlyFullKeys) {
  using file_types::unreal_pak::parse_key_hex;
  // 64 digits give 32 bytes, with digits in both cases. The bytes at 10 and 31 check a lower-case
  // and an upper-case pair.
  auto key = parse_key_hex("000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(key);
  ASSERT_EQ((*key)->size(), 32u);
  EXPECT_EQ(std::uint8_t((**key)[31]), 0x1F);
  EXPECT_EQ(std::uint8_t((**key)[10]), 0x0A);
  EXPECT_FALSE(parse_key_hex("00"));
  // The length is right and only the last digit is invalid. The message must not repeat the input,
  // which could be a nearly correct key.
  auto bad = parse_key_hex(std::string(63, 'a') + "g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("aaaa"), std::string::npos);
}

}  // namespace
}  // namespace patcher_chunker::front_end_test
