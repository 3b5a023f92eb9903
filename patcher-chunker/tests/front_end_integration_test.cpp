// Files made by real tools, chunked from disk along their structure: WAV
// files written by sox, and Windows executables built by the mingw-w64 cross
// compilers, signed with osslsigncode.

#include <regex>

#include "patcher-chunker/chunker/file_source.hpp"
#include "patcher-chunker/tests/front_end_support.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher_chunker::front_end_test {
namespace {

using testing_support::run_command;
using testing_support::TempDir;

Bytes read_bytes(const std::filesystem::path& path) {
  auto text = testing_support::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Returns void because ASSERT macros require it. A failed ASSERT leaves just this function: the
// test is marked failed, but the caller goes on to its next statement.
void run_ok(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

// Chunks the file from disk, as the rechunker does, and checks the pieces.
void expect_file_pieces(const std::filesystem::path& path, std::uint8_t file_type, const std::vector<Piece>& pieces) {
  auto source = PatchChunkerFileSource::open(path);
  ASSERT_TRUE(source) << chain_text(source.error());
  auto size = source->size();
  ASSERT_TRUE(size);
  auto bytes = read_bytes(path);
  ASSERT_EQ(*size, bytes.size());
  // The expected pieces must reach the end of the file, so a wrong table fails here and not as a
  // puzzling chunk mismatch. The list may not be empty.
  ASSERT_EQ(pieces.back().end, bytes.size());
  auto out = run_front_end(*source, file_type, 0, *size);
  expect_pieces(out, bytes, pieces);
  // No chunk crosses a piece boundary.
  for (const auto& piece : pieces) {
    for (const auto& c : out.chunks) {
      // A chunk crosses when it starts before a piece and ends after that piece's start: offset 30
      // with length 10 would cross a start at 36.
      EXPECT_FALSE(c.offset < piece.start && c.offset + c.length > piece.start) << "chunk at " << c.offset;
    }
  }
}

TEST(FrontEndRealFiles, SoxWave) {
  TempDir dir("orv-riff");
  struct Case {
    const char* name;
    std::vector<std::string> format;  // sox output options
    std::vector<Piece> pieces;        // header, 'fmt ', 'data' (with its pad byte)
  };
  // The header takes 12 bytes and 'fmt ' 8 + 16, so 'data' starts at 36. One second at 8000 Hz
  // with 2-byte samples is 16000 bytes; 8001 one-byte samples are odd and get a pad byte.
  const Case cases[] = {
      {"16-bit mono, one second", {"-r", "8000", "-b", "16", "-c", "1"}, {{0, 12}, {12, 36}, {36, 36 + 8 + 16000}}},
      {"8-bit, odd data size with pad byte", {"-r", "8001", "-b", "8", "-c", "1"},
       {{0, 12}, {12, 36}, {36, 36 + 8 + 8001 + 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "tone.wav";
    std::vector<std::string> argv = {"sox", "-n"};
    argv.insert(argv.end(), c.format.begin(), c.format.end());
    argv.push_back(path.string());
    // Sox takes effects after the output file. With -n there is no input, so synth supplies the
    // samples.
    for (const char* a : {"synth", "1", "sine", "440"}) argv.push_back(a);
    run_ok(argv);
    auto bytes = read_bytes(path);
    // Confirms that sox wrote no other chunk in front of 'data', which the fixed offsets in the
    // table rely on.
    ASSERT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    expect_file_pieces(path, 7, c.pieces);
  }
}

// Both are file offsets in bytes. Zero stays in place when objdump's output has no matching line,
// and the callers test for it.
struct PeLayout {
  std::uint64_t headers_len = 0;
  std::uint64_t certificate = 0;
};

// SizeOfHeaders and the certificate table's offset as the cross toolchain's objdump reports them.
PeLayout objdump_layout(const std::string& objdump, const std::filesystem::path& image) {
  auto r = run_command({objdump, "-p", image.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  PeLayout out;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(SizeOfHeaders\s+([0-9a-fA-F]+))"))) {
    out.headers_len = std::stoull(m[1], nullptr, 16);
  }
  // Entry 4 of the data directory is the certificate table. The first number is captured as its
  // offset and the second, its size, is skipped.
  if (std::regex_search(r.out, m, std::regex(R"(Entry 4 ([0-9a-fA-F]+) [0-9a-fA-F]+ Security Directory)"))) {
    out.certificate = std::stoull(m[1], nullptr, 16);
  }
  return out;
}

TEST(FrontEndRealFiles, MingwExecutables) {
  TempDir dir("orv-pe");
  testing_support::write_file(dir / "hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n");
  // A throwaway self-signed certificate. Without a passphrase on the key, osslsigncode can sign
  // without asking for one.
  run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
          (dir / "cert.pem").string(), "-subj", "/CN=front end test", "-days", "2"});
  struct Case {
    const char* name;
    std::string prefix;  // of the cross toolchain
    std::uint16_t magic;
  };
  const Case cases[] = {
      {"PE32+", "x86_64-w64-mingw32-", 0x20B},
      {"PE32", "i686-w64-mingw32-", 0x10B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exe = dir / (c.prefix + "hello.exe");
    const auto signed_exe = dir / (c.prefix + "signed.exe");
    run_ok({c.prefix + "gcc", "-O1", "-o", exe.string(), (dir / "hello.c").string()});
    run_ok({"osslsigncode", "sign", "-certs", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-in",
            exe.string(), "-out", signed_exe.string()});
    // Bytes appended behind a signed image belong to the last piece.
    auto bytes = read_bytes(signed_exe);
    auto tail = random_bytes(3000, 1);
    testing_support::write_file(signed_exe, std::string(bytes.begin(), bytes.end()) +
                                                std::string(tail.begin(), tail.end()));
    // Read again so that bytes.size() includes the 3000 appended bytes, as the last piece must.
    bytes = read_bytes(signed_exe);
    // Byte 60 holds the low byte of the PE header's offset, enough while that header starts below
    // 256. The magic follows 4 signature bytes and the 20-byte COFF header, hence 24.
    ASSERT_EQ(bytes[bytes[60] + 24] | (bytes[bytes[60] + 25] << 8), c.magic);

    const auto layout = objdump_layout(c.prefix + "objdump", signed_exe);
    ASSERT_GT(layout.headers_len, 0u);
    // Shows that the signature is really there and that the section piece between headers and
    // certificate is not empty.
    ASSERT_GT(layout.certificate, layout.headers_len);
    expect_file_pieces(signed_exe, 3,
                       {{0, layout.headers_len},
                        {layout.headers_len, layout.certificate},
                        {layout.certificate, bytes.size()}});

    // The unsigned image: headers, then everything else as section data.
    const auto plain = objdump_layout(c.prefix + "objdump", exe);
    // Without a signature the directory entry is zero, so two pieces are expected instead of
    // three.
    EXPECT_EQ(plain.certificate, 0u);
    expect_file_pieces(exe, 3, {{0, plain.headers_len}, {plain.headers_len, read_bytes(exe).size()}});
  }
}

}  // namespace
}  // namespace patcher_chunker::front_end_test
