/*
 * Checks how the PE front end cuts an image into headers, body and certificate pieces, and which
 * error it reports for malformed headers. Each table case adjusts a default header description,
 * which is turned into image bytes and run through the chunker. The result is compared with the
 * generic chunks of the expected pieces, so the tests pin down the piece boundaries and not the
 * chunking itself. The last two tests cover a range inside a larger source and failing reads.
 */
#include <functional>

#include "patcher-chunker/tests/front_end_support.hpp"

namespace patcher_chunker::front_end_test {
namespace {

constexpr std::uint8_t kPe = 3;

// The defaults describe a valid unsigned PE32+ image. Offsets count from the image start, and a
// certificate of 0 means unsigned.
struct PeHeaders {
  std::size_t length = 8192;
  std::uint32_t nt_offset = 128;
  std::uint16_t magic = 0x20B;
  std::uint32_t headers_len = 1024;
  std::uint32_t directories = 16;
  std::uint32_t certificate = 0;
  bool dos_signature = true;
  bool nt_signature = true;
};

// An image of random bytes with just the fields the front end reads set.
Bytes pe_image(const PeHeaders& h) {
  Bytes out = random_bytes(h.length, h.length + h.nt_offset);
  // Stored little-endian, 0x5A4D gives the bytes "MZ"; the other value swaps them.
  if (h.length >= 2) set_le<std::uint16_t>(out, 0, h.dos_signature ? 0x5A4D : 0x4D5A);
  if (h.length >= 64) set_le<std::uint32_t>(out, 60, h.nt_offset);
  const std::size_t l = h.nt_offset;
  // Header fields are written only if 264 bytes fit: 24 before the optional header, then 112 + 16
  // * 8 for PE32+. At offset 7942 the sum is 8206, above 8192, so even the magic stays random.
  if (l + 264 <= h.length) {
    set_le<std::uint32_t>(out, l, h.nt_signature ? 0x4550 : 0x4551);
    set_le<std::uint16_t>(out, l + 24, h.magic);
    set_le<std::uint32_t>(out, l + 84, h.headers_len);
    const bool pe32 = h.magic == 0x10B;
    set_le<std::uint32_t>(out, l + (pe32 ? 116 : 132), h.directories);
    // Directory entry 4 holds the certificate offset: 24 + 96 + 4 * 8 = 152 for PE32, 24 + 112 + 4
    // * 8 = 168 for PE32+.
    set_le<std::uint32_t>(out, l + (pe32 ? 152 : 168), h.certificate);
  }
  return out;
}

PeHeaders with(std::function<void(PeHeaders&)> change) {
  PeHeaders h;
  change(h);
  return h;
}

TEST(PeFrontEnd, HeaderErrors) {
  struct Case {
    const char* name;
    PeHeaders headers;
    std::string error;
  };
  const Case cases[] = {
      {"63 bytes", with([](auto& h) { h.length = 63; }), "Invalid data: Truncated PE file"},
      {"64 bytes, offset 64", with([](auto& h) { h.length = 64, h.nt_offset = 64; }), "Invalid data: Truncated PE header"},
      {"64 bytes, offset 65", with([](auto& h) { h.length = 64, h.nt_offset = 65; }),
       "Invalid data: Invalid PE header offset"},
      {"no MZ", with([](auto& h) { h.dos_signature = false; }), "Invalid data: Invalid PE DOS signature"},
      {"offset equal to length", with([](auto& h) { h.nt_offset = 8192; }), "Invalid data: Truncated PE header"},
      {"offset above length", with([](auto& h) { h.nt_offset = 8193; }), "Invalid data: Invalid PE header offset"},
      {"PE32 headers 250 bytes before the end", with([](auto& h) { h.magic = 0x10B, h.nt_offset = 8192 - 250; }),
       "Invalid data: Truncated PE header"},
      {"no PE signature", with([](auto& h) { h.nt_signature = false; }), "Invalid data: Invalid PE NT signature"},
      {"ROM image", with([](auto& h) { h.magic = 0x107; }), "Invalid data: Unsupported PE type 263"},
      {"headers beyond the range", with([](auto& h) { h.headers_len = 8193; }), "Invalid data: Invalid PE header size 8193"},
      {"certificate inside the headers", with([](auto& h) { h.certificate = 1000; }),
       "Invalid data: Invalid PE signature offset 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty piece list demands that no chunk comes out before the error.
    expect_run(kPe, pe_image(c.headers), {}, c.error);
  }
}

// Entry 4 exists only with at least five directories, so with four the value 500 is ignored
// instead of failing as an offset inside the headers.
TEST(PeFrontEnd, Tilings) {
  struct Case {
    const char* name;
    PeHeaders headers;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"signed PE32+", with([](auto& h) { h.certificate = 6000; }), {{0, 1024}, {1024, 6000}, {6000, 8192}}},
      {"signed PE32", with([](auto& h) { h.magic = 0x10B, h.certificate = 5000; }),
       {{0, 1024}, {1024, 5000}, {5000, 8192}}},
      {"certificate at the range end", with([](auto& h) { h.certificate = 8192; }), {{0, 1024}, {1024, 8192}}},
      {"unsigned", with([](auto&) {}), {{0, 1024}, {1024, 8192}}},
      {"four directories: certificate word ignored", with([](auto& h) { h.directories = 4, h.certificate = 500; }),
       {{0, 1024}, {1024, 8192}}},
      {"certificate beyond the range ignored", with([](auto& h) { h.certificate = 8193; }), {{0, 1024}, {1024, 8192}}},
      {"no headers piece", with([](auto& h) { h.headers_len = 0, h.certificate = 7000; }),
       {{0, 7000}, {7000, 8192}}},
      {"headers fill the image", with([](auto& h) { h.headers_len = 8192; }), {{0, 8192}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_run(kPe, pe_image(c.headers), c.pieces);
  }
}

TEST(PeFrontEnd, RangeNotStartingAtZero) {
  auto image = pe_image(with([](auto& h) { h.certificate = 6000; }));
  Bytes data = random_bytes(333, 1);
  append(data, image);
  append(data, random_bytes(100, 2));
  const std::uint64_t s = 333;
  // Header offsets stay relative to the range start: certificate 6000 is expected at 333 + 6000 =
  // 6333.
  expect_run(kPe, data, {{s, s + 1024}, {s + 1024, s + 6000}, {s + 6000, s + 8192}}, "", s, s + 8192);
}

TEST(PeFrontEnd, ReadFailures) {
  auto image = pe_image(with([](auto& h) { h.certificate = 6000; }));
  // Byte 10 lies in the DOS header, byte 200 in the NT headers starting at 128.
  for (std::uint64_t fail_at : {10, 200}) {
    SCOPED_TRACE(fail_at);
    MemorySource source(image);
    source.fail_at = fail_at;
    auto out = run_front_end(source, kPe, 0, image.size());
    expect_pieces(out, image, {}, "disk gone");
  }
}

}  // namespace
}  // namespace patcher_chunker::front_end_test
