#include "patcher-download/layers/decompress.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher_download {

// Output buffers kept for reuse. A buffer is handed out with a deleter that
// gives it back; it stays alive past the pool's owner if a holder keeps it.
//
// The download queue bounds memory by the segments' sizes, so a buffer never
// holds much more than the segment in it: a new buffer is exactly its
// segment's size, and an idle one is reused only for a segment at most an
// eighth smaller. The idle reserve is small; a buffer beyond it goes back to
// the allocator.
class ZstdDecompressor::Buffers : public std::enable_shared_from_this<ZstdDecompressor::Buffers> {
 public:
  static constexpr std::size_t kMaxIdle = 64;
  static constexpr std::size_t kMaxIdleBytes = 8u << 20;

  // A buffer of exactly `size` bytes, never zero-filled (the decompressor
  // writes every byte); a reused one saves faulting in fresh pages, which is
  // why those come first. Among them the calling thread's own last ones come
  // first: their lines are still in its core's cache, while another core's
  // would have to be fetched from there before they can be written; then the
  // one whose pages were used furthest.
  std::shared_ptr<ByteVector> take(std::size_t size) {
    const auto most = size + size / 8;  // the largest capacity reused for it
    std::unique_ptr<ByteVector> buffer;
    {
      std::lock_guard lock(mutex_);
      const auto self = std::this_thread::get_id();
      auto better = [&](const Idle& a, const Idle& b) {
        if ((a.owner == self) != (b.owner == self)) return a.owner == self;
        return a.buffer->size() > b.buffer->size();
      };
      auto best = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if (const auto c = it->buffer->capacity(); c >= size && c <= most && (best == idle_.end() || better(*it, *best)))
          best = it;
      if (best != idle_.end()) {
        idle_bytes_ -= best->buffer->capacity();
        buffer = std::move(best->buffer);
        *best = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!buffer) {
      buffer = std::make_unique<ByteVector>();
      buffer->reserve(size);
    }
    buffer->resize(size);
    return {buffer.release(), [self = shared_from_this()](ByteVector* b) { self->give(b); }};
  }

  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  std::size_t idle_bytes() const {
    std::lock_guard lock(mutex_);
    return idle_bytes_;
  }

 private:
  struct Idle {
    std::unique_ptr<ByteVector> buffer;
    std::thread::id owner;  // the thread that let go of it last
  };

  void give(ByteVector* raw) {
    std::unique_ptr<ByteVector> buffer(raw);
    const auto cap = buffer->capacity();
    if (cap == 0) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle || idle_bytes_ + cap > kMaxIdleBytes) return;
    idle_bytes_ += cap;
    idle_.push_back({std::move(buffer), std::this_thread::get_id()});
  }

  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  std::size_t idle_bytes_ = 0;
};

struct ZstdDecompressor::Context {
  Context() : dctx(ZSTD_createDCtx()) {}
  ~Context() { ZSTD_freeDCtx(dctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ZSTD_DCtx* dctx;
  ByteVector joined;  // input that straddles two pieces
};

namespace {
// Consecutive pieces of one frame, handed out in the exact sizes the
// decompressor asks for: in place when a request lies within one piece,
// joined into `scratch` when it straddles pieces.
class PieceInput {
 public:
  explicit PieceInput(const SegmentBytes& pieces) : pieces_(pieces) {
    for (const auto& p : pieces_) left_ += p.length;
  }
  std::size_t left() const { return left_; }

  const std::uint8_t* next(std::size_t n, ByteVector& scratch) {
    if (n > left_) return nullptr;
    skip_empty();
    const auto here = pieces_[index_].bytes().subspan(offset_);
    if (here.size() >= n) {
      offset_ += n;
      left_ -= n;
      return here.data();
    }
    // Never shrunk here: growing it back would zero-fill bytes about to be
    // overwritten.
    if (scratch.size() < n) scratch.resize(n);
    std::size_t got = 0;
    while (got < n) {
      skip_empty();
      const auto bytes = pieces_[index_].bytes().subspan(offset_);
      const auto k = std::min(bytes.size(), n - got);
      std::memcpy(scratch.data() + got, bytes.data(), k);
      got += k;
      offset_ += k;
    }
    left_ -= n;
    return scratch.data();
  }

 private:
  void skip_empty() {
    while (offset_ == pieces_[index_].length) {
      ++index_;
      offset_ = 0;
    }
  }
  const SegmentBytes& pieces_;
  std::size_t index_ = 0, offset_ = 0, left_ = 0;
};
}  // namespace

ZstdDecompressor::ZstdDecompressor(LockObserver observer)
    : observer_(std::move(observer)), context_(std::make_unique<Context>()), buffers_(std::make_shared<Buffers>()) {
  if (!context_->dctx) {
    std::fputs("zstd decompressor init\n", stderr);
    std::abort();
  }
}

ZstdDecompressor::~ZstdDecompressor() = default;

ZstdDecompressor& ZstdDecompressor::process() {
  // A function-local static: the context is one per process by design, and
  // the engines that use it are made by callers (the patch operation, the
  // executor, tools) that share no object living as long as the process.
  // It is never destroyed, so a decompression still running on a pool thread
  // at exit cannot meet a freed context.
  static ZstdDecompressor* const decompressor = new ZstdDecompressor();
  return *decompressor;
}

std::size_t ZstdDecompressor::idle_buffers() const { return buffers_->idle(); }

std::size_t ZstdDecompressor::idle_buffer_bytes() const { return buffers_->idle_bytes(); }

std::expected<Buffer, std::string> ZstdDecompressor::decompress(const SegmentBytes& frame, std::size_t expected,
                                                                ChunkDigest* digest) {
  // The output buffer is found before the lock is taken: the lock covers the
  // decoder's work only.
  auto out = buffers_->take(expected);
  PieceInput input(frame);
  std::size_t written = 0;
  std::string error;
  {
    std::lock_guard lock(mutex_);
    if (observer_) observer_(true);
    auto& context = *context_;
    // Block by block into the final buffer: every block lands right after
    // the previous ones, so the whole output stays the decoder's window.
    // Frames that follow the first (the library's one-shot call accepts them
    // too) continue in the same buffer.
    while (error.empty() && input.left() > 0) {
      if (const auto r = ZSTD_decompressBegin(context.dctx); ZSTD_isError(r)) {
        error = ZSTD_getErrorName(r);
        break;
      }
      for (;;) {
        const auto need = ZSTD_nextSrcSizeToDecompress(context.dctx);
        if (need == 0) break;
        const auto* src = input.next(need, context.joined);
        if (!src) {
          error = "truncated frame";
          break;
        }
        const auto n = ZSTD_decompressContinue(context.dctx, out->data() + written, out->size() - written, src, need);
        if (ZSTD_isError(n)) {
          error = ZSTD_getErrorName(n);
          break;
        }
        written += n;
      }
    }
    if (context.joined.capacity() > (1u << 20)) context.joined = {};
    if (observer_) observer_(false);
  }
  if (!error.empty()) return std::unexpected(std::move(error));
  if (written != expected) return std::unexpected(fmt::format("frame holds {} bytes instead of {}", written, expected));
  if (digest) digest->update({out->data(), written});
  return Buffer(std::move(out));
}

std::expected<Buffer, std::string> ZstdDecompressor::decompress(const std::vector<std::uint8_t>& frame,
                                                                std::size_t expected) {
  // A copy of the caller's frame (compressed, so small next to the output).
  const auto copy = std::make_shared<const ByteVector>(frame.begin(), frame.end());
  const SegmentBytes pieces{BytePiece{copy, 0, copy->size()}};
  return decompress(pieces, expected);
}

std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(std::span<const std::uint8_t> frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return std::optional<std::uint64_t>{};
  if (size == ZSTD_CONTENTSIZE_ERROR) {
    ZSTD_frameHeader header{};
    const auto r = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    return std::unexpected(ZSTD_isError(r) ? std::string(ZSTD_getErrorName(r)) : std::string("incomplete frame header"));
  }
  return std::optional<std::uint64_t>{size};
}

std::expected<std::optional<std::uint64_t>, std::string> zstd_content_size(const SegmentBytes& frame) {
  // The header is at most ZSTD_FRAMEHEADERSIZE_MAX bytes: join just those.
  std::array<std::uint8_t, ZSTD_FRAMEHEADERSIZE_MAX> head{};
  std::size_t n = 0;
  for (const auto& piece : frame) {
    const auto k = std::min(piece.length, head.size() - n);
    std::memcpy(head.data() + n, piece.bytes().data(), k);
    n += k;
    if (n == head.size()) break;
  }
  return zstd_content_size(std::span<const std::uint8_t>(head.data(), n));
}

DownloadResult<> decompress_and_verify(ZstdDecompressor& zstd, const SegmentBytes& frame, const RangeSegment& segment,
                                       std::uint8_t digest_kind, SegmentSink& sink) {
  std::unique_ptr<ChunkDigest> digest;
  if (digest_kind != 0) digest = sink.digests()(digest_kind);
  auto out = zstd.decompress(frame, static_cast<std::size_t>(segment.expected_uncompressed_len), digest.get());
  if (!out)
    return std::unexpected(DownloadError::Decompression{
        fmt::format("segment {:016x} decompression failed: {}", segment.segment_id, out.error())});
  Buffer buffer = std::move(*out);
  SegmentBytes bytes{BytePiece{buffer, 0, buffer->size()}};
  std::optional<SegmentDigest> id;
  if (digest) id = SegmentDigest{digest_kind, digest->finish()};
  runtime::log::trace("patcher_download::engine::range", "Writing decompressed segment",
                      {runtime::log::field("segment_id", fmt::format("{:016x}", segment.segment_id)),
                       runtime::log::field("decompressed_len", buffer->size())});
  return sink.verify_segment(segment, bytes, id);
}

}  // namespace patcher_download
