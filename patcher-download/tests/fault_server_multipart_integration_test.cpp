/*
 * Requests byte ranges from a fault server with the curl command and checks both what arrives and
 * how the transfer ends. For each table row, fetch() runs curl and gathers exit code, status,
 * headers and body into an Answer. A multipart answer goes through read_parts(), which turns it
 * into one text of ranges and an ending; any other answer is summed up by its Content-Range and
 * size. Received bytes are compared with the generated file that the server was given.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "patcher-download/multipart/stream.hpp"
#include "patcher-download/tests/support/fake_body.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

// The fault server's multi-range answers, read back through our own multipart
// reader so that the framing it produces is the framing the engine accepts.
namespace {
using namespace patcher_download;

constexpr std::size_t kFileSize = 1024;
constexpr int kCurlRecvFailure = 56;

std::string file_bytes() {
  std::string bytes(kFileSize, '\0');
  // 31 is odd, so the values pass through all 256 bytes before they repeat: byte 0 is 7, byte 1 is
  // 38, byte 256 is 7 again. Data taken from a wrong offset therefore shows, unless the shift is a
  // multiple of 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return bytes;
}

struct Answer {
  int curl_exit = -1;
  int status = 0;
  std::string content_type;
  std::string content_range;
  std::string body;
};

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Answer fetch(const std::string& url, const std::string& range, const std::filesystem::path& body_path) {
  // "-D -" sends the headers to standard output and "-o" sends the body to a file, so r.out holds
  // headers alone.
  std::vector<std::string> argv = {"curl", "-s", "-D", "-", "-o", body_path.string(), url};
  if (!range.empty()) argv.insert(argv.end(), {"-H", "Range: bytes=" + range});
  // curl leaves the file alone when no body byte arrives.
  std::filesystem::remove(body_path);
  auto r = testing_support::run_command(argv);
  Answer a;
  a.curl_exit = r.exit_code;
  if (std::filesystem::exists(body_path)) a.body = testing_support::read_file(body_path);
  std::istringstream headers(r.out);
  std::string line;
  // "HTTP/1.1 206 Partial Content" is cut after its first space and stoi stops at the next one,
  // which gives 206. Without any header output the status stays 0.
  if (std::getline(headers, line)) a.status = std::stoi(line.substr(line.find(' ') + 1));
  while (std::getline(headers, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto name = lower(line.substr(0, colon));
    const auto value = line.substr(line.find_first_not_of(' ', colon + 1));
    if (name == "content-type") a.content_type = value;
    if (name == "content-range") a.content_range = value;
  }
  return a;
}

// Each part as "first-last;" (its bytes checked against the file), then "end"
// after the closing delimiter or the reader's error text.
std::string read_parts(const Answer& a, const std::string& file) {
  auto boundary = multipart::parse_boundary(a.content_type);
  if (!boundary) return boundary.error().to_string();
  ByteStreamCursor cursor(download_test::FakeBody::of(a.body, 64), std::nullopt, nullptr, std::nullopt);
  multipart::MultipartStream stream(*boundary, 65536, 65536);
  BodyReader reader(cursor);
  std::string out;
  for (;;) {
    // Two layers to unwrap: an error ends the text with its message, an empty optional means the
    // closing delimiter was reached.
    auto part = stream.next_part(cursor);
    if (!part) return out + part.error().to_string();
    if (!*part) return out + "end";
    const auto [first, last] = **part;
    std::vector<std::uint8_t> got;
    // Both ends are inclusive, so 0-9 is 10 bytes. The reader and the stream share one cursor, so
    // the part has to be used up exactly before finish_part() looks for what follows it.
    if (auto ok = reader.read_exact(last - first + 1, got); !ok) return out + ok.error().to_string();
    EXPECT_EQ(std::string(got.begin(), got.end()), file.substr(first, last - first + 1)) << "part " << first << "-" << last;
    out += fmt::format("{}-{};", first, last);
    if (auto ok = stream.finish_part(); !ok) return out + ok.error().to_string();
  }
}

struct Case {
  const char* name;
  std::string path;
  std::string range;  // empty: no Range header
  int curl_exit;
  int status;
  // multipart: read_parts(); otherwise "<Content-Range or whole> <bytes received>"
  std::string expected;
};

TEST(FaultServerRanges, MultipartAnswersAndResetAfterParts) {
  testing_support::TempDir dir{"orv-fault-multipart"};
  const auto file = file_bytes();
  testing_support::write_file(dir / "www" / "bundles" / "x.bundle", file);
  content_services::FaultServer server(dir / "www", dir / "faults");
  const std::string three = "0-9,100-199,1000-";
  const std::string eof = "multipart parse error: unexpected EOF while reading boundary";
  // Parts come back in the order requested, neither sorted nor merged: "-4" of 1024 bytes is
  // 1020-1023 and stays between 5-9 and 0-5. The number after /reset-parts/ is how many parts
  // arrive before the reset; 5 exceeds the three requested, so all of them arrive and just the
  // closing line is absent. Answers that are not multipart break off halfway, at 50 of 100 and 512
  // of 1024 bytes.
  const std::vector<Case> cases = {
      {"three ranges", "/ok/x.bundle", three, 0, 206, "0-9;100-199;1000-1023;end"},
      {"suffix and overlap", "/ok/x.bundle", "5-9,-4,0-5", 0, 206, "5-9;1020-1023;0-5;end"},
      {"single range", "/ok/x.bundle", "100-199", 0, 206, "bytes 100-199/1024 100"},
      {"no range", "/ok/x.bundle", "", 0, 200, "whole 1024"},
      {"two parts then reset", "/reset-parts/2/x.bundle", three, kCurlRecvFailure, 206, "0-9;100-199;" + eof},
      {"every part, no closing line", "/reset-parts/5/x.bundle", three, kCurlRecvFailure, 206, "0-9;100-199;1000-1023;" + eof},
      {"zero parts", "/reset-parts/0/x.bundle", three, kCurlRecvFailure, 206, eof},
      {"single range resets mid-body", "/reset-parts/2/x.bundle", "100-199", kCurlRecvFailure, 206, "bytes 100-199/1024 50"},
      {"no range resets mid-body", "/reset-parts/2/x.bundle", "", kCurlRecvFailure, 200, "whole 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = fetch(server.url(c.path), c.range, dir / "body");
    EXPECT_EQ(a.curl_exit, c.curl_exit);
    EXPECT_EQ(a.status, c.status);
    if (multipart::is_multipart_byteranges(a.content_type)) {
      // In a multipart answer each part names its own range, so the outer headers must not carry
      // one.
      EXPECT_TRUE(a.content_range.empty());
      EXPECT_EQ(read_parts(a, file), c.expected);
      continue;
    }
    // Dropping the six characters of "bytes " from "bytes 100-199/1024" lets stoul read 100 and
    // stop at the dash.
    const auto first = a.content_range.empty() ? 0 : std::stoul(a.content_range.substr(6));
    // A body that was cut is compared as a prefix; its size is checked by the next expectation.
    EXPECT_EQ(a.body, file.substr(first, a.body.size()));
    EXPECT_EQ(fmt::format("{} {}", a.content_range.empty() ? "whole" : a.content_range, a.body.size()), c.expected);
  }
}

}  // namespace
