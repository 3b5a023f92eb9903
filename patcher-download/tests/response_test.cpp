/*
 * Checks how an HTTP range answer becomes verified segments. process_response() handles the form
 * of the body (one range, multipart or the full file), read_range() takes a range's segments from
 * a BodyReader over a ByteStreamCursor, and a VerifyingSegmentSink checks them against registered
 * specs and hands the bytes to a handler. Scripted FakeBody objects supply the input, and the
 * handlers collect output under a mutex because they can run beside the reader. Specs have to be
 * registered before the sink is built from them. Later tests use hooks to record the order of
 * reads, decompressions and deliveries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <zstd.h>

#include "patcher-download/engine/request.hpp"
#include "patcher-download/tests/support/bundle_fixture.hpp"
#include "patcher-download/tests/support/fake_body.hpp"
#include "runtime/log.hpp"

namespace patcher_download {
namespace {
using download_test::FakeBody;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A response rig over a file of distinct bytes with one raw segment per range
// covering the whole range.
struct Rig {
  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>(8);
  std::string file;
  std::shared_ptr<download_test::Collected> got = std::make_shared<download_test::Collected>();
  SpecMap specs;
  Rig() {
    // The alphabet moves on by one letter every 26 bytes, three times over, so the pattern repeats
    // after 78 bytes: positions 0, 26, 52 and 78 hold A, B, C and A. Two ranges of equal length
    // that start 78 bytes apart would have the same content and so the same chunk id.
    for (int i = 0; i < 300; ++i) file += static_cast<char>('A' + i % 26 + (i / 26) % 3);
  }
  // Registers the spec as a side effect. The segment id is the chunk id of the content, so the
  // sink can recompute it from the bytes. The offset is 0 because segment offsets count from the
  // start of their range, not of the file.
  RangeSegment segment_for(const ByteRange& r, std::uint64_t index) {
    const auto data = bytes_of(file.substr(r.start, r.length()));
    const auto id = download_test::chunk_id_of(data);
    specs[static_cast<std::uint64_t>(id)] = {id, 2};
    return RangeSegment{static_cast<std::uint64_t>(id), index, 0, r.length(), r.length(), false};
  }
  ResponseContext context(const std::vector<ByteRange>& ranges) {
    ResponseContext c;
    c.ranges = ranges;
    c.segments_by_range.resize(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) c.segments_by_range[i].push_back(segment_for(ranges[i], i));
    // This comes after the loop above because sink() passes on the specs that segment_for() has
    // just filled in. The context holds a raw pointer to the pool, so the rig must outlive it.
    c.read = RangeReadContext{runtime::CancellationToken{}, sink(), Limiter::create(1), 1, pool.get(),
                              nullptr};
    // The query is there for the log check: it must not show up in a warning.
    c.url = "http://cdn.example/bundles/1.bundle?token=secret";
    return c;
  }
  std::shared_ptr<SegmentSink> sink() {
    // The handler keeps its own shared pointer to the collected segments and so does not depend on
    // the rig's lifetime for them.
    auto out = got;
    return std::make_shared<VerifyingSegmentSink>(specs, download_test::sha256_digests(),
                                                  [out](const RangeSegment& s, const SegmentBytes& b) -> DownloadResult<> {
                                                    std::lock_guard lock(out->mutex);
                                                    out->segments[s.segment_id] = join(b);
                                                    return {};
                                                  });
  }
};

HttpRangeResponse response(std::uint16_t status, std::optional<std::string> type, std::string body) {
  HttpRangeResponse r;
  r.status = status;
  r.content_type = std::move(type);
  // The type is given both as a field and as a header, so that the two agree.
  if (r.content_type) r.headers.emplace_back("content-type", *r.content_type);
  r.body = FakeBody::of(std::move(body), 11);
  return r;
}

struct Case {
  const char* name;
  std::vector<ByteRange> ranges;
  std::uint16_t status;
  std::optional<std::string> content_type;
  // A function rather than a string, because the file exists only once the case's own rig has been
  // built.
  std::function<std::string(const std::string&)> body;  // from the file
  std::string expected;  // "ok:<segments>" or the error text
};

TEST(ProcessResponse, FormsAndTheirFailures) {
  const std::string mp = "multipart/byteranges; boundary=B";
  // Surplus bytes after a single range are ignored: 40 arrive and 10 are used. A full body is read
  // forwards, so the ranges 100-199 and 0-49 work in either order, but after 0-99 the position is
  // 100 and 50-149 would need a step back. The body cut at 270 leaves 20 of the 50 bytes wanted
  // from 250. In multipart answers a requested range may be absent, which still counts as success
  // with one segment, while a range nobody requested is an error.
  const std::vector<Case> cases = {
      {"single range with a longer body", {{10, 19}}, 206, std::nullopt, [](const std::string& f) { return f.substr(10, 40); }, "ok:1"},
      {"two ranges without multipart", {{0, 9}, {20, 29}}, 206, "application/octet-stream",
       [](const std::string& f) { return f.substr(0, 10); }, "multipart parse error: multipart response expected for multi-range request"},
      {"full body out of order", {{100, 199}, {0, 49}}, 200, std::nullopt, [](const std::string& f) { return f; }, "ok:2"},
      {"full body overlapping", {{0, 99}, {50, 149}}, 200, std::nullopt, [](const std::string& f) { return f; },
       "content-range mismatch: full-body response cannot seek backwards to overlapping range 50-149"},
      {"full body truncated", {{250, 299}}, 200, std::nullopt, [](const std::string& f) { return f.substr(0, 270); },
       "segment out of bounds: unexpected EOF while reading segment"},
      {"multipart carrying only the second range", {{0, 9}, {20, 29}}, 206, mp,
       [](const std::string& f) { return "--B\r\nContent-Range: bytes 20-29/300\r\n\r\n" + f.substr(20, 10) + "\r\n--B--\r\n"; }, "ok:1"},
      {"multipart with an unrequested range", {{0, 9}}, 206, mp,
       [](const std::string& f) { return "--B\r\nContent-Range: bytes 1-10/300\r\n\r\n" + f.substr(1, 10) + "\r\n--B--\r\n"; },
       "content-range mismatch: unexpected range 1-10"},
      {"multipart part cut", {{0, 9}, {20, 29}}, 206, mp,
       [](const std::string& f) { return "--B\r\nContent-Range: bytes 0-9/300\r\n\r\n" + f.substr(0, 5); },
       "segment out of bounds: unexpected EOF while reading segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::log::CaptureScope capture;
    Rig rig;
    auto context = rig.context(c.ranges);
    context.read.sink = rig.sink();
    auto result = process_response(context, response(c.status, c.content_type, c.body(rig.file)));
    EXPECT_EQ(result ? fmt::format("ok:{}", rig.got->segments.size()) : result.error().to_string(), c.expected);
    // Runs for failed cases too: whatever was delivered before the error must still be right. The
    // range is found again by hashing each requested range, as the collected map knows segments by
    // id alone.
    for (const auto& [id, data] : rig.got->segments) {
      auto it = std::find_if(c.ranges.begin(), c.ranges.end(), [&](const ByteRange& r) {
        return download_test::chunk_id_of(bytes_of(rig.file.substr(r.start, r.length()))) == static_cast<std::int64_t>(id);
      });
      ASSERT_NE(it, c.ranges.end());
      EXPECT_EQ(data, bytes_of(rig.file.substr(it->start, it->length())));
    }
    // A failure other than Io must leave exactly one warning, and its URL must have lost the token
    // query.
    if (!result && !result.error().is<DownloadError::Io>()) {
      const auto warnings = capture.sink().find("HTTP response parse failed");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].field_value("url"), "http://cdn.example/bundles/1.bundle");  // no query
    }
  }
}

TEST(ReadRange, SegmentLayoutErrors) {
  Rig rig;
  struct Case { const char* name; std::vector<RangeSegment> segments; std::string expected; };
  auto ctx = rig.context({{0, 99}});
  const auto seg = ctx.segments_by_range[0][0];
  // A segment of the file's bytes at `offset`, with its spec registered.
  auto at = [&](std::uint64_t offset, std::uint64_t len) {
    const auto id = download_test::chunk_id_of(bytes_of(rig.file.substr(offset, len)));
    rig.specs[static_cast<std::uint64_t>(id)] = {id, 2};
    return RangeSegment{static_cast<std::uint64_t>(id), 0, offset, len, len, false};
  };
  // The range starts at 0, so offsets in the file and in the range are the same here. The second
  // segment covers 5-14 and runs into the first, which ends at 9.
  const auto first = at(0, 10);
  const auto second = at(5, 10);
  const auto tail = at(95, 5);
  // Built again because at() has registered more specs since rig.context() made the first sink.
  ctx.read.sink = rig.sink();
  auto past = tail;
  // Lengthened from 5 to 10 bytes, the segment starting at 95 would end at 105, past the 100 bytes
  // of the range.
  past.compressed_len = past.expected_uncompressed_len = 10;
  // In the last row the id belongs to bytes 0-99 but the segment covers 1-99, so the digest
  // differs. The id appears twice in that message, as the segment's name and as the expected
  // digest.
  const std::vector<Case> cases = {
      {"overlap", {first, second}, fmt::format("segment out of bounds: segment {:016x} overlaps previous segment", second.segment_id)},
      {"past the range", {past}, fmt::format("segment out of bounds: segment {:016x} exceeds range 0-99", past.segment_id)},
      {"missing spec", {RangeSegment{0xffffffffffffffff, 0, 0, 10, 10, false}},
       "invalid request: missing verification spec for segment ffffffffffffffff"},
      {"wrong bytes", {RangeSegment{seg.segment_id, 0, 1, 100 - 1, 99, false}},
       fmt::format("segment verification failed: segment {0:016x} expected {0:016x} but got ", seg.segment_id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh cursor, since a failed read leaves the old one somewhere inside the
    // body.
    ByteStreamCursor cursor(FakeBody::of(rig.file.substr(0, 100)), std::nullopt, nullptr, std::nullopt);
    BodyReader reader(cursor);
    auto r = read_range(ctx.read, reader, {0, 99}, 0, c.segments);
    ASSERT_FALSE(r);
    // Just the beginning is compared, because the verification error goes on with the digest that
    // was computed.
    EXPECT_TRUE(r.error().to_string().starts_with(c.expected)) << r.error().to_string();
  }
}

TEST(ReadRange, ZstdSegmentsAreCheckedDecompressedAndVerified) {
  Rig rig;
  const std::string plain(5000, 'q');
  std::vector<std::uint8_t> frame(ZSTD_compressBound(plain.size()));
  // The buffer first has the worst-case size and is then shrunk to the length that ZSTD_compress
  // returns; the call finishes before resize() takes effect.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
  const auto id = download_test::chunk_id_of(bytes_of(plain));
  // The id is the digest of the plain text, so verification can succeed only on the decompressed
  // bytes, not on the frame.
  rig.specs[static_cast<std::uint64_t>(id)] = {id, 2};
  auto ctx = rig.context({});
  ctx.read.sink = rig.sink();
  const std::string body(frame.begin(), frame.end());
  struct Case { std::uint64_t expected_len; std::string expected; };
  for (const auto& c : {Case{5000, "ok"}, Case{4999, "decompression error: segment " + fmt::format("{:016x}", static_cast<std::uint64_t>(id)) +
                                                    " expected 4999 bytes but zstd header reports 5000"}}) {
    ByteStreamCursor cursor(FakeBody::of(body, 100), std::nullopt, nullptr, std::nullopt);
    BodyReader reader(cursor);
    // The two lengths measure different things: frame.size() is what is taken from the body,
    // expected_len is what must come out. With 4999 the frame's own header, which says 5000,
    // contradicts the segment.
    RangeSegment s{static_cast<std::uint64_t>(id), 0, 0, frame.size(), c.expected_len, true};
    auto r = read_range(ctx.read, reader, {0, frame.size() - 1}, 0, {s});
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.expected);
  }
  // Left over from the first case; the failed second one must not have replaced it.
  EXPECT_EQ(rig.got->segments.at(static_cast<std::uint64_t>(id)), bytes_of(plain));
}

TEST(ByteStreamCursor, StallsOnlyAfterTheTimeoutWithoutData) {
  using namespace std::chrono_literals;
  struct Case { const char* name; std::deque<FakeBody::Step> steps; bool stalls; std::chrono::milliseconds limit = 300ms; };
  // Each step is a text and the delay before it. The trickle waits 150 ms twice, 300 ms in total,
  // and passes because the limit applies to each gap without data, not to the sum. The second row
  // falls silent for 600 ms against a limit of 300 ms. A limit of 0 switches the check off.
  const std::vector<Case> cases = {
      {"trickle under the limit", {{"a", 0ms}, {"b", 150ms}, {"c", 150ms}}, false},
      {"silent past the limit", {{"a", 0ms}, {"b", 600ms}}, true},
      {"a zero limit is no limit", {{"a", 0ms}, {"b", 100ms}, {"c", 0ms}}, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::log::CaptureScope capture;
    CursorDiagnostics d{7, "http://h/b", 1, std::string("bytes=0-2"), 206, "none"};
    ByteStreamCursor cursor(std::make_unique<FakeBody>(c.steps), c.limit, nullptr, d);
    // Three bytes are requested while the stalling body has just two, so that case cannot end
    // early with success.
    auto r = cursor.skip(3);
    EXPECT_EQ(!r, c.stalls);
    if (!r) {
      const auto text = download_error_from_io(r.error()).to_string();
      // One byte in one chunk had arrived before the silence, and 300 ms is printed as 0.3
      // seconds. The text is compared up to the elapsed time, which varies from run to run.
      EXPECT_TRUE(text.starts_with("http body read failed: download stalled (request_id=7, url=http://h/b, range_count=1, "
                                   "range_header=bytes=0-2, status=206, bytes_downloaded=1, body_chunks_received=1, "
                                   "stall_timeout_secs=0.3, stall_elapsed_secs="))
          << text;
      EXPECT_TRUE(capture.sink().contains("HTTP body stream stalled"));
    }
  }
}

// A reused output buffer is exactly the size asked for and holds only the new
// frame's bytes; a buffer still held is never handed out again. No buffer's
// capacity is much above its size, whatever it held before (the download
// queue counts sizes), and the idle reserve stays small.
TEST(ZstdDecompressor, ReusedBuffersHoldExactlyTheNewFrame) {
  ZstdDecompressor pool;
  auto frame_of = [](const std::string& plain) {
    std::vector<std::uint8_t> frame(ZSTD_compressBound(plain.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
    return frame;
  };
  const std::string big(70000, 'b'), near(66000, 'n'), small(3000, 's');
  // This buffer stays in use for the whole test, which is why the idle count is still 0 and why
  // later results must have another address.
  auto held = pool.decompress(frame_of(big), big.size());
  ASSERT_TRUE(held);
  EXPECT_EQ(pool.idle_buffers(), 0u);
  // {plain, idle buffers once it is let go}: sizes close to each other share
  // one buffer, a far smaller one gets its own.
  const std::vector<std::pair<const std::string*, std::size_t>> steps{{&big, 1}, {&near, 1}, {&small, 2}, {&big, 2}};
  for (const auto& [plain, idle] : steps) {
    auto out = pool.decompress(frame_of(*plain), plain->size());
    ASSERT_TRUE(out);
    EXPECT_NE(out->get(), held->get());
    EXPECT_EQ(std::string((*out)->begin(), (*out)->end()), *plain);
    EXPECT_LE((*out)->capacity(), std::max<std::size_t>(4096, plain->size() + plain->size() / 8)) << plain->size();
    // Letting go of the result is what returns the buffer, so the idle count is taken after this.
    out->reset();
    EXPECT_EQ(pool.idle_buffers(), idle);
  }
  auto failed = pool.decompress(frame_of(small), small.size() - 1);  // in small's buffer, and back
  EXPECT_FALSE(failed);
  EXPECT_EQ(pool.idle_buffers(), 2u);
  EXPECT_EQ(std::string((*held)->begin(), (*held)->end()), big);

  const std::string mib(1u << 20, 'm');
  std::vector<Buffer> many;
  // All 24 results of 1 MiB are held at once, since otherwise a single buffer would be reused.
  // Clearing them offers 24 MiB to the reserve, of which at most 8 MiB may be kept.
  for (int i = 0; i < 24; ++i) many.push_back(*pool.decompress(frame_of(mib), mib.size()));
  many.clear();
  EXPECT_LE(pool.idle_buffer_bytes(), std::size_t{8} << 20);
}

}  // namespace
}  // namespace patcher_download

namespace patcher_download {
namespace {

// A frame of several zstd blocks (raw, compressed and repeated content) read
// straight from pieces of any size, including pieces that split a block or its
// header: the output and the digest fed block by block equal a one-shot
// decompression and a digest over the whole output; a frame cut short or one
// that holds more than expected fails.
TEST(ZstdDecompressor, FramesInPiecesOfAnySizeDecompressAndDigestAsOneBuffer) {
  std::vector<std::uint8_t> plain(600000);
  std::uint64_t x = 88172645463325252ull;
  // Four stretches of 50000 bytes, starting at 0, 150000, 300000 and 450000, hold pseudo-random
  // bytes that barely compress; the others repeat a 61-byte pattern. The generator starts from a
  // fixed value, so each run sees the same frame, and 600000 bytes exceed zstd's 128 KiB block
  // limit several times.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    plain[i] = (i / 50000) % 3 == 0 ? static_cast<std::uint8_t>(x) : static_cast<std::uint8_t>('a' + (i % 61) % 26);
  }
  std::vector<std::uint8_t> frame(ZSTD_compressBound(plain.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
  ASSERT_FALSE(ZSTD_isError(frame.size()));
  const auto whole = std::make_shared<const ByteVector>(frame.begin(), frame.end());
  // The pieces are views into one shared buffer. For size 4096 and length 10000 they start at 0,
  // 4096 and 8192, and the last has 1808 bytes. A length below the frame's size gives a frame that
  // is cut short.
  auto pieces_of = [&](std::size_t size, std::size_t length) {
    SegmentBytes pieces;
    for (std::size_t at = 0; at < length; at += size) pieces.push_back({whole, at, std::min(size, length - at)});
    return pieces;
  };
  ZstdDecompressor pool;
  const auto digests = download_test::sha256_digests();
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65537}, frame.size()}) {
    SCOPED_TRACE(size);
    // A digest is finished once, so each piece size gets a new one.
    auto digest = digests(2);
    auto out = pool.decompress(pieces_of(size, frame.size()), plain.size(), digest.get());
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(std::ranges::equal(**out, plain));
    EXPECT_EQ(digest->finish(), download_test::chunk_id_of(plain));
  }
  // First the frame lacks its last byte, then the room is one byte less than the content needs;
  // both must be refused even though nearly everything decompresses.
  EXPECT_FALSE(pool.decompress(pieces_of(4096, frame.size() - 1), plain.size()));
  EXPECT_FALSE(pool.decompress(pieces_of(4096, frame.size()), plain.size() - 1));
  // Pieces of 3 bytes split even the 4-byte magic number, so the header has to be gathered across
  // several of them.
  const auto header = zstd_content_size(pieces_of(3, frame.size()));
  ASSERT_TRUE(header && *header);
  EXPECT_EQ(**header, plain.size());
}

}  // namespace
}  // namespace patcher_download

namespace patcher_download {
namespace {
using namespace std::chrono_literals;

// What happened in which order, across the reader and the decompression
// tasks.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> log;
  void add(std::string event) {
    {
      std::lock_guard lock(mutex);
      log.push_back(std::move(event));
    }
    cv.notify_all();
  }
  // Gives a reader that goes on too early the time to show it: returns once
  // `event` happened or after a while. The order recorded is the proof.
  void allow(const std::string& event) {
    std::unique_lock lock(mutex);
    // The result of the wait is ignored on purpose: with a correct reader the event cannot come
    // yet and the wait runs its full 200 ms.
    cv.wait_for(lock, 200ms, [&] { return std::ranges::find(log, event) != log.end(); });
  }
  // An event that never happened gets the log's size as its index and so sorts behind all recorded
  // ones. A caller that needs it to have happened must compare with that size.
  std::ptrdiff_t at(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::ranges::find(log, event) - log.begin();
  }
};

// Distinct zstd frames with their specs; frame i decompresses to plain[i].
struct ZstdFrames {
  SpecMap specs;
  std::vector<std::string> plain, frames;
  std::vector<std::uint64_t> ids;
  explicit ZstdFrames(int count) {
    for (int i = 0; i < count; ++i) {
      std::string text;
      // The factor 7 shifts the letters differently for each frame: frames 0 to 3 begin with a, h,
      // o and v. Equal texts would share an id and one would hide the other in the maps.
      for (int j = 0; j < 4000; ++j) text += static_cast<char>('a' + (i * 7 + j % 13 + j / 97) % 26);
      std::string frame(ZSTD_compressBound(text.size()), '\0');
      frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
      const auto id = download_test::chunk_id_of(bytes_of(text));
      specs[static_cast<std::uint64_t>(id)] = {id, 2};
      ids.push_back(static_cast<std::uint64_t>(id));
      plain.push_back(std::move(text));
      frames.push_back(std::move(frame));
    }
  }
  // The offset counts compressed bytes from the start of the range. The caller chooses it, because
  // the same frame can stand behind another one or open a range of its own.
  RangeSegment segment(int i, std::uint64_t range_index, std::uint64_t offset) const {
    return RangeSegment{ids[i], range_index, offset, frames[i].size(), plain[i].size(), true};
  }
  // The frames as a body of one chunk each.
  std::unique_ptr<FakeBody> body() const {
    std::deque<FakeBody::Step> steps;
    for (const auto& f : frames) steps.push_back({f});
    return std::make_unique<FakeBody>(std::move(steps));
  }
};

// A zstd segment's bytes are read only once the reader has room for its
// task: with decompress_concurrency 1 after the range's earlier task ended,
// and whatever the limit, after every task of the range before.
TEST(ReadRange, ZstdSegmentIsReadOnlyAfterTheTaskItWaitsForEnded) {
  struct Case {
    const char* name;
    std::uint64_t concurrency;
    bool two_ranges;  // one frame in each of two ranges (a full body), else both in one range
  };
  for (const auto& c : {Case{"concurrency 1, one range", 1, false}, Case{"concurrency 4, two ranges", 4, true}}) {
    SCOPED_TRACE(c.name);
    const ZstdFrames z(2);
    const std::uint64_t len0 = z.frames[0].size(), len1 = z.frames[1].size();
    auto events = std::make_shared<Events>();
    auto got = std::make_shared<download_test::Collected>();
    auto sink = std::make_shared<VerifyingSegmentSink>(
        z.specs, download_test::sha256_digests(), [&z, events, got](const RangeSegment& s, const SegmentBytes& b) -> DownloadResult<> {
          const int i = s.segment_id == z.ids[0] ? 0 : 1;
          // Holds back the delivery of frame 0 so that a reader that does not wait would log "read
          // 1" first.
          if (i == 0) events->allow("read 1");
          {
            std::lock_guard lock(got->mutex);
            got->segments[s.segment_id] = join(b);
          }
          events->add(fmt::format("delivered {}", i));
          return {};
        });
    auto pool = std::make_shared<runtime::BlockingPool>(8);
    ResponseContext context;
    // The limiter and the concurrency field get the same value. In the second case 4 leaves room
    // for more tasks, so only the change of range can make the reader wait.
    context.read = RangeReadContext{runtime::CancellationToken{}, sink, Limiter::create(c.concurrency), c.concurrency,
                                    pool.get(), nullptr};
    context.url = "http://cdn.example/bundles/1.bundle";
    if (c.two_ranges) {
      // With two ranges, frame 1 starts its own range at offset 0; with one range it follows frame
      // 0 at offset len0.
      context.ranges = {{0, len0 - 1}, {len0, len0 + len1 - 1}};
      context.segments_by_range = {{z.segment(0, 0, 0)}, {z.segment(1, 1, 0)}};
    } else {
      context.ranges = {{0, len0 + len1 - 1}};
      context.segments_by_range = {{z.segment(0, 0, 0), z.segment(1, 0, len0)}};
    }
    HttpRangeResponse r;
    // 200 makes the body count as the full file. Two ranges under 206 would be refused without a
    // multipart type.
    r.status = c.two_ranges ? 200 : 206;
    auto body = z.body();
    // The hook has to be set before the body is moved into the response.
    body->on_data = [events](std::size_t i) { events->add(fmt::format("read {}", i)); };
    r.body = std::move(body);
    auto result = process_response(context, std::move(r));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_LT(events->at("delivered 0"), events->at("read 1"));
    // Proves that the second read took place at all; the expectation above would also hold if it
    // had never been logged.
    EXPECT_LT(events->at("read 1"), static_cast<std::ptrdiff_t>(events->log.size()));
    ASSERT_EQ(got->segments.size(), 2u);
    EXPECT_EQ(got->segments.at(z.ids[1]), bytes_of(z.plain[1]));
  }
}

// zstd frames take the one context in turn: with decompress_concurrency 1,
// and with a larger value and two ranges read at once on two threads (as two
// requests are), no decompression starts before the one before has ended.
TEST(ReadRange, ZstdFramesDecompressOneAtATime) {
  struct Case {
    std::uint64_t concurrency;
    int readers;
  };
  for (const auto& c : {Case{1, 1}, Case{4, 2}}) {
    SCOPED_TRACE(c.concurrency);
    const ZstdFrames z(4);
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0, most = 0, decompressed = 0;
    // The hook is called with true when a decompression has taken the context and with false when
    // it is done. The number inside at once goes into `most`, and the short wait keeps the first
    // one inside long enough for a second to be noticed.
    auto zstd = std::make_shared<ZstdDecompressor>([&](bool locked) {
      std::unique_lock lock(mutex);
      if (!locked) {
        --inside;
        return;
      }
      most = std::max(most, ++inside);
      ++decompressed;
      cv.notify_all();
      // Gives a second decompression the time to start beside this one.
      cv.wait_for(lock, 50ms, [&] { return inside > 1; });
    });
    auto got = std::make_shared<download_test::Collected>();
    auto sink = std::make_shared<VerifyingSegmentSink>(
        z.specs, download_test::sha256_digests(), [got](const RangeSegment& s, const SegmentBytes& b) -> DownloadResult<> {
          std::lock_guard lock(got->mutex);
          got->segments[s.segment_id] = join(b);
          return {};
        });
    auto pool = std::make_shared<runtime::BlockingPool>(8);
    const RangeReadContext context{runtime::CancellationToken{}, sink, Limiter::create(c.concurrency), c.concurrency,
                                   pool.get(), zstd};
    std::vector<RangeSegment> segments;
    std::uint64_t offset = 0;
    for (int i = 0; i < 4; ++i) {
      // The frames lie one behind the other in a single range, so each offset is the sum of the
      // frame sizes before it, and the final offset is the length of the range.
      segments.push_back(z.segment(i, 0, offset));
      offset += z.frames[i].size();
    }
    std::vector<DownloadResult<>> results(static_cast<std::size_t>(c.readers));
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r)
      readers.emplace_back([&, r] {
        // Each thread reads its own copy of the body and writes its own slot of `results`, while
        // the context with its limiter, pool and decompressor is shared.
        ByteStreamCursor cursor(z.body(), std::nullopt, nullptr, std::nullopt);
        BodyReader reader(cursor);
        results[static_cast<std::size_t>(r)] = read_range(context, reader, {0, offset - 1}, 0, segments);
      });
    for (auto& t : readers) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().to_string();
    // A value of 1 also shows that the hook ran; had it never been called, this would be 0.
    EXPECT_EQ(most, 1);
    // Two readers decompress 8 frames, yet 4 segments are collected, because both deliver the same
    // ids and the later one overwrites the earlier.
    EXPECT_EQ(decompressed, 4 * c.readers);
    EXPECT_EQ(got->segments.size(), 4u);
  }
}

}  // namespace
}  // namespace patcher_download

namespace patcher_download {
namespace {

// The frame header is checked before any decompression; what decompresses to
// more than expected fails in the decompressor. Nothing reaches the handler.
TEST(ReadRange, ZstdFrameFailuresAndTheirTexts) {
  const std::string plain(3000, 'z'), more(500, 'y');
  auto compress = [](const std::string& text, bool with_size) {
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    auto* cctx = ZSTD_createCCtx();
    // Turning the flag off leaves the content size out of the frame header, although zstd knows
    // the size here.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), text.data(), text.size()));
    ZSTD_freeCCtx(cctx);
    return frame;
  };
  const auto id = static_cast<std::uint64_t>(download_test::chunk_id_of(bytes_of(plain)));
  const auto hex = fmt::format("{:016x}", id);
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t expected_len;
    std::string error;
    bool decompressed;  // the context was taken
  };
  // In the last row two frames stand in one body. The first header says 3000, as expected, so the
  // check before decompression passes, and the 500 bytes of the second frame are the surplus that
  // fails. The other rows must fail on the header alone.
  const std::vector<Case> cases = {
      {"header size differs", compress(plain, true), 2999,
       "decompression error: segment " + hex + " expected 2999 bytes but zstd header reports 3000", false},
      {"no content size", compress(plain, false), 3000,
       "decompression error: segment " + hex + " segment " + hex + " missing zstd content size header", false},
      {"unreadable header", std::string(20, 'x'), 3000,
       "decompression error: segment " + hex + " segment " + hex + " invalid zstd header: ", false},
      {"more than announced", compress(plain, true) + compress(more, true), 3000,
       "decompression error: segment " + hex + " decompression failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::log::CaptureScope capture;
    std::atomic<int> locked = 0, handled = 0;
    // Counts just the calls with true, so a count above 0 means that decompression was reached.
    auto zstd = std::make_shared<ZstdDecompressor>([&](bool on) { locked += on ? 1 : 0; });
    // The spec matches the plain text in each case, so a missing spec cannot be the reason for a
    // failure.
    SpecMap specs{{id, {static_cast<std::int64_t>(id), 2}}};
    auto sink = std::make_shared<VerifyingSegmentSink>(specs, download_test::sha256_digests(),
                                                       [&](const RangeSegment&, const SegmentBytes&) -> DownloadResult<> {
                                                         ++handled;
                                                         return {};
                                                       });
    auto pool = std::make_shared<runtime::BlockingPool>(2);
    const RangeReadContext context{runtime::CancellationToken{}, sink, Limiter::create(1), 1, pool.get(), zstd};
    ByteStreamCursor cursor(FakeBody::of(c.body, 100), std::nullopt, nullptr, std::nullopt);
    BodyReader reader(cursor);
    // The segment takes up the whole body, both frames included where there are two.
    const RangeSegment s{id, 0, 0, c.body.size(), c.expected_len, true};
    auto r = read_range(context, reader, {0, c.body.size() - 1}, 0, {s});
    ASSERT_FALSE(r);
    // Some of these messages end with zstd's own error text, so only the part before it is
    // compared.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    EXPECT_EQ(locked.load() > 0, c.decompressed);
    EXPECT_EQ(handled.load(), 0);
    // Picks out the first case by its length. The log entry must show both sizes, expected and
    // found, and must be written even though the segment is then refused.
    if (c.expected_len == 2999) {
      const auto prepared = capture.sink().find("Preparing to decompress zstd segment");
      ASSERT_EQ(prepared.size(), 1u);
      EXPECT_EQ(prepared[0].field_value("expected_uncompressed_len"), "2999");
      EXPECT_EQ(prepared[0].field_value("zstd_header_uncompressed_len"), "3000");
    }
  }
}

}  // namespace
}  // namespace patcher_download
