/*
 * Builds small UnityFS archives in memory and checks which pieces, and which error, the Unity
 * front end gives for them. A UnitySpec goes through unityfs(), which writes the archive and
 * returns it as a UnityFile together with the offsets of its header, table and blocks. The error
 * tests damage the finished bytes, mostly through those offsets, before running the front end over
 * them. The read tests leave the bytes whole and let the source fail at a chosen offset instead.
 */
#include <lz4.h>

#include <functional>

#include "patcher-chunker/tests/front_end_support.hpp"

namespace patcher_chunker::front_end_test {
namespace {

constexpr std::uint8_t kUnity = 6;

// With the defaults the header starts at 8 + 4 + 8 + 6 = 26 and the table has 16 + 4 + 3 * 10 + 32
// = 82 bytes. Cut lengths and error texts in the tests are worked out from these values, so
// changing a default breaks them.
struct UnitySpec {
  std::uint32_t version = 6;
  std::string unity_version = "5.6.7f1";
  std::string generator = "5.x.x";
  std::vector<std::uint32_t> blocks = {3000, 500, 2100};
  std::uint32_t compression = 0;  // 0 stored, 2 or 3 LZ4, anything else written as stored bytes
  bool table_at_end = false;
  bool table_padded = false;  // flag 0x200
  std::size_t trailing = 0;   // bytes behind the last block (before an end table)
};

// Offsets count from the start of bytes and are fixed when the archive is built. An edit that
// later inserts or cuts bytes does not update them.
struct UnityFile {
  Bytes bytes;
  std::vector<Piece> blocks;
  std::size_t header_at = 0;  // H
  std::size_t table_at = 0;   // M
  std::size_t table_len = 0;  // C
};

std::uint64_t round16(std::uint64_t v) { return (v + 15) / 16 * 16; }

// A UnityFS archive: signature, versions, header, block table (stored or
// LZ4, in front or at the end) and the blocks' stored bytes.
UnityFile unityfs(const UnitySpec& s) {
  // Sixteen filler bytes take the place of the hash. The block count follows, then 10 bytes for
  // each block: two sizes and the block's flags.
  Bytes table(16, 0xAB);
  put_be<std::uint32_t>(table, std::uint32_t(s.blocks.size()));
  for (auto stored : s.blocks) {
    // The uncompressed size is twice the stored one, so pieces measured by the wrong field would
    // come out too long.
    put_be<std::uint32_t>(table, stored * 2);
    put_be<std::uint32_t>(table, stored);
    put_be<std::uint16_t>(table, 0x40);
  }
  put_text(table, "directory of the archive's files");
  Bytes stored_table = table;
  if (s.compression == 2 || s.compression == 3) {
    // The buffer has room for the worst case, so compression cannot run short; it is then cut to
    // the n bytes written.
    stored_table.assign(std::size_t(LZ4_compressBound(int(table.size()))), 0);
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(table.data()),
                                       reinterpret_cast<char*>(stored_table.data()), int(table.size()),
                                       int(stored_table.size()));
    stored_table.resize(std::size_t(n));
  }

  UnityFile f;
  Bytes& out = f.bytes;
  put_text(out, "UnityFS");
  out.push_back(0);
  put_be<std::uint32_t>(out, s.version);
  put_text(out, s.unity_version);
  out.push_back(0);
  put_text(out, s.generator);
  out.push_back(0);
  f.header_at = out.size();
  put_be<std::uint64_t>(out, 0);  // archive size, filled below
  // The stored size lands at H + 8, the table size at H + 12 and the flags at H + 16. The edits in
  // the tests rely on this order.
  put_be<std::uint32_t>(out, std::uint32_t(stored_table.size()));
  put_be<std::uint32_t>(out, std::uint32_t(table.size()));
  put_be<std::uint32_t>(out, s.compression | (s.table_at_end ? 0x80 : 0) | (s.table_padded ? 0x200 : 0));
  // From version 7 on, what follows the header starts on a 16-byte boundary. With the default
  // strings the header ends at 46, so 2 zero bytes are added.
  if (s.version >= 7) out.resize(round16(out.size()), 0);
  f.table_len = stored_table.size();
  if (!s.table_at_end) {
    f.table_at = out.size();
    append(out, stored_table);
    // Only a table in front is padded. In version 8 the default table runs from 48 to 130, so 14
    // zero bytes follow and the first block starts at 144.
    if (s.table_padded) out.resize(round16(out.size()), 0);
  }
  std::uint64_t seed = 100;
  for (auto stored : s.blocks) {
    // Recorded before the bytes are appended, while out.size() is still the block's start.
    f.blocks.push_back({out.size(), out.size() + stored});
    append(out, random_bytes(stored, seed++));
  }
  append(out, random_bytes(s.trailing, 99));
  if (s.table_at_end) {
    f.table_at = out.size();
    append(out, stored_table);
  }
  set_be<std::uint64_t>(out, f.header_at, out.size());
  return f;
}

std::uint32_t load(const UnityFile& f, std::size_t at_from_header) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | f.bytes[f.header_at + at_from_header + i];
  return v;
}

UnitySpec spec(std::function<void(UnitySpec&)> change) {
  UnitySpec s;
  change(s);
  return s;
}

TEST(UnityFrontEnd, BlocksAreThePieces) {
  struct Case {
    const char* name;
    UnitySpec spec;
  };
  const Case cases[] = {
      {"stored table in front", spec([](auto&) {})},
      {"LZ4 table (type 2)", spec([](auto& s) { s.compression = 2; })},
      {"LZ4 table (type 3) at the end", spec([](auto& s) { s.compression = 3, s.table_at_end = true; })},
      {"stored table at the end", spec([](auto& s) { s.table_at_end = true, s.trailing = 77; })},
      {"padded table in front", spec([](auto& s) { s.table_padded = true; })},
      {"padded flag ignored with the table at the end",
       spec([](auto& s) { s.table_padded = true, s.table_at_end = true; })},
      {"version 0", spec([](auto& s) { s.version = 0; })},
      {"version 7 aligns the header", spec([](auto& s) { s.version = 7, s.compression = 2; })},
      {"version 8 aligns the header", spec([](auto& s) { s.version = 8, s.table_padded = true; })},
      {"bytes behind the last block yield nothing", spec([](auto& s) { s.trailing = 1000; })},
      {"empty block", spec([](auto& s) { s.blocks = {100, 0, 200}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = unityfs(c.spec);
    expect_run(kUnity, f.bytes, f.blocks);
  }
}

TEST(UnityFrontEnd, EmptyTableYieldsNothing) {
  auto f = unityfs(spec([](auto& s) { s.blocks = {}; }));
  // Cut the table down to its 20 bytes of hash and count.
  auto bytes = f.bytes;
  // The table size drops from 52 to 20 while the stored size stays 52. With a count of 0 those 20
  // bytes are complete, so no error is due.
  set_be<std::uint32_t>(bytes, f.header_at + 12, 20);
  expect_run(kUnity, bytes, {});
}

TEST(UnityFrontEnd, RangeNotStartingAtZero) {
  // Version 7 makes the base of the alignment matter. The header ends 46 bytes into the archive
  // and is padded to 48; rounding the absolute offset 555 + 46 = 601 up to 608 would give 53 and
  // miss the table.
  auto f = unityfs(spec([](auto& s) { s.version = 7, s.compression = 2; }));
  Bytes data = random_bytes(555, 3);
  // With no zero byte in the prefix, a signature search that began at 0 instead of 555 would run
  // through it and find a different string.
  std::replace(data.begin(), data.end(), std::uint8_t(0), std::uint8_t(1));
  append(data, f.bytes);
  std::vector<Piece> shifted;
  for (auto b : f.blocks) shifted.push_back({b.start + 555, b.end + 555});
  expect_run(kUnity, data, shifted, "", 555);
  // The offset of an unterminated string is absolute.
  Bytes no_nul(700, 'x');
  expect_run(kUnity, no_nul, {}, "Error reading Unity archive signature / Invalid data: Truncated string at offset 555",
             555);
}

TEST(UnityFrontEnd, FormatErrors) {
  using Edit = std::function<void(UnityFile&)>;
  auto set_u32 = [](std::size_t at_from_header, std::uint32_t v) -> Edit {
    return [=](UnityFile& f) { set_be<std::uint32_t>(f.bytes, f.header_at + at_from_header, v); };
  };
  // The length is a function because header and block offsets are known only once the archive is
  // built.
  auto truncate_to = [](std::function<std::size_t(const UnityFile&)> len) -> Edit {
    return [=](UnityFile& f) { f.bytes.resize(len(f)); };
  };
  struct Case {
    const char* name;
    UnitySpec spec;
    Edit edit;
    std::string error;
    std::size_t blocks_before = 0;
  };
  // Cutting to 11 leaves 3 of the 4 version bytes; cutting to 15 or 23 stops 3 characters into the
  // strings that start at 12 and 20. The size 0x4000001 is one byte above 64 MiB, and a table size
  // of 49 is one byte less than the 20 + 3 * 10 its records need.
  const Case cases[] = {
      {"no NUL at all", {}, [](auto& f) { f.bytes.assign(300, 'U'); },
       "Error reading Unity archive signature / Invalid data: Truncated string at offset 0"},
      {"other signature", {}, [](auto& f) { f.bytes[5] = 'X'; }, "Invalid data: Invalid Unity archive signature"},
      {"signature with more bytes", {}, [](auto& f) { f.bytes.insert(f.bytes.begin() + 7, 'x'); },
       "Invalid data: Invalid Unity archive signature"},
      {"no room for the version", {}, truncate_to([](auto&) { return 11; }), "Invalid data: Truncated Unity archive"},
      {"version 9", spec([](auto& s) { s.version = 9; }), {}, "Invalid data: Unsupported Unity archive version 9"},
      {"unterminated Unity version", {}, truncate_to([](auto&) { return 15; }),
       "Error reading Unity archive Unity version / Invalid data: Truncated string at offset 12"},
      {"unterminated generator version", {}, truncate_to([](auto&) { return 23; }),
       "Error reading Unity archive generator version / Invalid data: Truncated string at offset 20"},
      {"header cut short", {}, truncate_to([](auto& f) { return f.header_at + 19; }),
       "Invalid data: Truncated Unity archive"},
      {"stored table too large", {}, set_u32(8, 0x4000001),
       "Invalid data: Unity archive metadata size too large at 67108865 bytes"},
      {"table too large", {}, set_u32(12, 0x4000001),
       "Invalid data: Unity archive metadata size too large at 67108865 bytes"},
      {"stored table beyond the range", {}, set_u32(8, 100000),
       "Invalid data: Invalid Unity archive compressed metadata size"},
      {"aligned header end beyond the range", spec([](auto& s) { s.version = 7; }),
       [](UnityFile& f) {
         // The range now ends at 46, right behind the header, while version 7 rounds the header
         // end up to 48. A stored size of 0 makes sure that the rounding alone passes the end.
         f.bytes.resize(f.header_at + 20);
         f.bytes.back() = 0;  // flags 0: stored table, C from the header
         set_be<std::uint32_t>(f.bytes, f.header_at + 8, 0);
       },
       "Invalid data: Invalid Unity archive compressed metadata size"},
      {"stored table read past the range", spec([](auto& s) { s.table_at_end = true; }), set_u32(12, 100000),
       "Invalid data: Truncated Unity archive"},
      {"LZMA", spec([](auto& s) { s.compression = 1; }), {},
       "Invalid data: Unsupported non-chunk-based compression LZMA in Unity archive"},
      {"LZHAM", spec([](auto& s) { s.compression = 4; }), {},
       "Invalid data: Unsupported non-chunk-based compression LZHAM in Unity archive"},
      {"unknown compression", spec([](auto& s) { s.compression = 0x25; }), {},
       "Invalid data: Unknown Unity archive compression type: 37"},
      {"LZ4 table shorter than announced", spec([](auto& s) { s.compression = 2; }),
       [](UnityFile& f) {
         // The table still unpacks to 82 bytes, which does not match the 92 now announced.
         const auto u = load(f, 12);
         set_be<std::uint32_t>(f.bytes, f.header_at + 12, u + 10);
       },
       "Invalid data: Error decompressing Unity archive metadata: LZ4_decompress_safe returned 82"},
      {"malformed LZ4 table", spec([](auto& s) { s.compression = 2; }),
       [](UnityFile& f) { f.bytes[f.table_at] = 0xF0, f.bytes[f.table_at + 1] = 0xFF; },
       "Invalid data: Error decompressing Unity archive metadata: LZ4_decompress_safe returned -1"},
      {"table shorter than 20 bytes", {}, set_u32(12, 19), "Invalid data: Truncated Unity archive metadata"},
      {"table shorter than its block records", {}, set_u32(12, 49),
       "Invalid data: Truncated Unity archive metadata"},
      {"block past the range", {}, truncate_to([](auto& f) { return std::size_t(f.blocks[2].end - 1); }),
       "Invalid data: Truncated Unity archive", 2},
      {"padded table end beyond the range", spec([](auto& s) { s.table_padded = true, s.blocks = {}; }),
       [](UnityFile& f) {
         // The table ends 1 byte before the range end; rounding it up to 16 passes the end.
         set_be<std::uint32_t>(f.bytes, f.header_at + 12, 30);  // table holds one block record
         // The new record lies over the directory text, so its stored size at 24 has to be cleared
         // or it would be read from letters.
         set_be<std::uint32_t>(f.bytes, f.table_at + 16, 1);
         set_be<std::uint32_t>(f.bytes, f.table_at + 24, 0);  // of size 0
         // The stored table ends at 46 + 52 = 98 and the range at 99, while the padding would
         // reach 112.
         f.bytes.resize(f.table_at + f.table_len + 1);
       },
       "Invalid data: Truncated Unity archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = unityfs(c.spec);
    // Cases that change only the spec carry an empty function, and calling that would throw.
    if (c.edit) c.edit(f);
    // The blocks were recorded before the edit, so one that the edit cut short is still listed;
    // blocks_before keeps it out.
    expect_run(kUnity, f.bytes, std::vector<Piece>(f.blocks.begin(), f.blocks.begin() + c.blocks_before), c.error);
  }
}

TEST(UnityFrontEnd, ReadFailures) {
  struct Case {
    const char* name;
    UnitySpec spec;
    std::function<std::uint64_t(const UnityFile&)> fail_at;
    std::string error;
  };
  // The fixed offsets are the starts of the first four fields: 0, 8, 12 and 20. The last case uses
  // a table type that is refused after reading, so getting the read error shows that the table is
  // read before its compression is judged.
  const Case cases[] = {
      {"signature", {}, [](auto&) { return 0; }, "Error reading Unity archive signature / disk gone"},
      {"version", {}, [](auto&) { return 8; }, "Error reading Unity archive version / disk gone"},
      {"Unity version", {}, [](auto&) { return 12; }, "Error reading Unity archive Unity version / disk gone"},
      {"generator version", {}, [](auto&) { return 20; }, "Error reading Unity archive generator version / disk gone"},
      {"header", {}, [](auto& f) { return f.header_at; }, "Error reading Unity archive header / disk gone"},
      {"stored table", {}, [](auto& f) { return f.table_at; }, "Error reading Unity archive metadata / disk gone"},
      {"LZMA table unreadable", spec([](auto& s) { s.compression = 1; }), [](auto& f) { return f.table_at; },
       "Error reading Unity archive metadata / disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = unityfs(c.spec);
    FailReadAtSource source(f.bytes, c.fail_at(f));
    expect_pieces(run_front_end(source, kUnity, 0, f.bytes.size()), f.bytes, {}, c.error);
  }
}

}  // namespace
}  // namespace patcher_chunker::front_end_test
