#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "patcher-chunker/chunker/huge_page_buffer.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"
#include "patcher-chunker/file_types/generic/generic.hpp"
#include "patcher-chunker/file_types/generic/stream_common.hpp"

namespace patcher_chunker::file_types::generic {

namespace {

// Small enough that what one read copies in is still in the second-level
// cache when it is scanned and hashed.
constexpr std::size_t kReadStep = 128 * 1024;
// The read buffer holds at most this much, or two largest chunks: a buffer
// that the reads sweep through four times the size of the second-level cache
// makes every read write to lines that have left it (and makes the kernel's
// read copies slower); compacting a small one, in cache, costs less.
constexpr std::uint64_t kWorkingBuffer = 1024 * 1024;
// Lent bytes hashed with SHA-2 go through the hasher in pieces of this size,
// and this much of the next search's start is fetched meanwhile.
constexpr std::size_t kHashPiece = 8 * 1024;
constexpr std::uint64_t kNextSearchFetch = 64 * 1024;

// One buffer per stream; data moves only when a largest chunk no longer fits
// behind the current one, and chunks are digested in place.
class ChunkStream final : public ChunkedRangeStreamBody {
 public:
  ChunkStream(std::uint64_t max_read_len, const PatchChunkerContext& context, PatchChunkerSource& source,
              std::uint64_t start, std::uint64_t end)
      : max_read_len_(max_read_len),
        context_(context),
        source_(source),
        end_(std::max(start, end)),
        next_read_(start),
        chunk_offset_(start) {}

  bool finished() const override { return finished_; }

  std::optional<ChunkedRangeItem> next() override {
    if (finished_) return std::nullopt;
    if (!batched_.empty()) return take_batched();
    if (!started_) {
      started_ = true;
      if (next_read_ == end_) return finish();
      if (auto bytes = source_.in_memory(); end_ <= bytes.size()) resident_ = bytes.data();
    }
    if (resident_ != nullptr) {
      if (chunk_offset_ == end_) return finish();
      auto cut = find_cut(context_, std::span(resident_ + chunk_offset_, std::size_t(end_ - chunk_offset_)));
      if (!cut) return fail(std::move(cut.error()));
      if (chunk_hash_kind_from_byte(context_.hash_kind) == ChunkHashKind::Blake3) {
        return emit_batch_in_place(*cut);
      }
      return emit_fetching_next(*cut);
    }
    if (!buffer_) {
      // Not zeroed: every byte scanned or hashed has been read in first.
      buffer_len_ = std::size_t(std::min(
          {end_ - next_read_, max_read_len_, std::max(kWorkingBuffer, 2 * std::uint64_t(context_.max_chunk_len))}));
      buffer_ = allocate_huge_page_buffer(buffer_len_);
    }
    if (chunk_offset_ == end_) return finish();
    auto cut = cut_buffered(0);
    if (!cut) return fail(std::move(cut.error()));
    if (chunk_hash_kind_from_byte(context_.hash_kind) == ChunkHashKind::Blake3) return emit_batch_buffered(*cut);
    auto item = emit(buffer_.get() + consumed_, *cut);
    consumed_ += *cut;
    available_ -= *cut;
    return item;
  }

 private:
  // The cut of the chunk `at` bytes past the consumed position. Only a
  // stretch that holds most chunks is read ahead of the search; a search
  // that finds no cut before its end reads the rest of a largest chunk (or
  // of the range) and searches again. A cut before the end of what was read
  // is the cut over all of it: every position up to it was tested against
  // the same thresholds.
  std::expected<std::size_t, PatchChunkerError> cut_buffered(std::size_t at) {
    const std::size_t full = std::size_t(
        std::min<std::uint64_t>({std::max(context_.max_chunk_len, 1u), end_ - chunk_offset_ - at, buffer_len_ - at}));
    std::size_t want = std::min(full, std::max(kLookahead, 2 * std::size_t(context_.avg_chunk_len)));
    for (;;) {
      while (available_ < at + want) {
        if (auto r = read_step(at + want); !r) return std::unexpected(std::move(r.error()));
      }
      const std::size_t span = available_ - at;
      auto cut = find_cut(context_, std::span<const std::uint8_t>(buffer_.get() + consumed_ + at, span),
                          span <= kCachedSearch ? CutBytes::in_cache : CutBytes::in_memory);
      if (!cut || *cut < available_ - at || available_ - at >= full) return cut;
      want = full;
    }
  }

  // Reads at least up to `want` bytes ahead of the chunk start, in steps no
  // longer than needed (one cache-sized step when that is more): the bytes a
  // read copies in are scanned and hashed while they are still in this
  // core's cache.
  std::expected<void, PatchChunkerError> read_step(std::size_t want) {
    if (available_ == 0) consumed_ = 0;
    if (consumed_ + want > buffer_len_) {
      std::memmove(buffer_.get(), buffer_.get() + consumed_, available_);
      consumed_ = 0;
    }
    const std::size_t free_at = consumed_ + available_;
    const std::size_t step = std::max(kReadStep, want - available_);
    const std::size_t n = std::size_t(std::min<std::uint64_t>({end_ - next_read_, buffer_len_ - free_at, step}));
    if (auto r = source_.read_at(next_read_, std::span(buffer_.get() + free_at, n)); !r) return r;
    next_read_ += n;
    available_ += n;
    return {};
  }

  // The SHA-2 kinds hash far slower than memory delivers: while this chunk
  // is hashed piece by piece, the bytes the next search starts on are
  // fetched a little at a time between the pieces, so that the search finds
  // them in the cache instead of waiting for memory, and the fetches never
  // queue up in one burst. (The next chunk's first min_chunk_len bytes are
  // only hashed, in order, which the hardware prefetcher follows.)
  ChunkedRangeItem emit_fetching_next(std::size_t len) {
    const std::uint8_t* chunk = resident_ + chunk_offset_;
    const std::uint64_t next = chunk_offset_ + len;
    const std::uint64_t from = std::min(end_, next + std::max<std::uint64_t>(context_.min_chunk_len, 32) - 32);
    const std::uint64_t to = std::min(end_, from + kNextSearchFetch);
    const std::uint64_t lines = (to - from + 63) / 64;
    const std::size_t pieces = (len + kHashPiece - 1) / kHashPiece;
    auto hasher = ChunkHasher::create(context_.hash_kind);
    std::uint64_t fetched = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t at = i * kHashPiece;
      hasher.update(std::span(chunk + at, std::min(kHashPiece, len - at)));
      for (const std::uint64_t upto = lines * (i + 1) / pieces; fetched < upto; ++fetched) {
        __builtin_prefetch(resident_ + from + 64 * fetched, 0, 3);
      }
    }
    ChunkedRange item;
    item.digest = std::move(hasher).finish_digest();
    item.id = chunk_id_from_digest(item.digest);
    item.offset = chunk_offset_;
    item.length = len;
    chunk_offset_ += len;
    return item;
  }

  // Cuts further chunks after the first one (`first` bytes at the chunk
  // offset) in the lent bytes, then hashes the batch.
  ChunkedRangeItem emit_batch_in_place(std::size_t first) {
    std::vector<std::size_t> cuts{first};
    std::uint64_t at = chunk_offset_ + first;
    std::optional<PatchChunkerError> error;
    while (at < end_ && at - chunk_offset_ < kBatchBytes && cuts.size() < kBatchChunks) {
      auto cut = find_cut(context_, std::span(resident_ + at, std::size_t(end_ - at)));
      if (!cut) {
        error = std::move(cut.error());
        break;
      }
      cuts.push_back(*cut);
      at += *cut;
    }
    // The next batch's search reads from memory; it is fetched while this
    // batch is hashed, which leaves the memory idle otherwise.
    const std::uint64_t fetch_to = std::min(end_, at + kBatchBytes);
    return emit_batch(resident_ + chunk_offset_, cuts, std::move(error),
                      std::span(resident_ + at, std::size_t(fetch_to - at)));
  }

  // The same over the read buffer: each further chunk is cut like the first
  // one, and the batch stops where a largest chunk (or the rest of the
  // range) behind it would not fit in the buffer.
  ChunkedRangeItem emit_batch_buffered(std::size_t first) {
    std::vector<std::size_t> cuts{first};
    std::size_t scanned = first;  // batch bytes from the consumed position
    std::optional<PatchChunkerError> error;
    while (scanned < kBatchBytes && cuts.size() < kBatchChunks) {
      const std::uint64_t left = end_ - chunk_offset_ - scanned;
      if (left == 0) break;
      const std::size_t want = std::size_t(std::min<std::uint64_t>(std::max(context_.max_chunk_len, 1u), left));
      if (scanned + want > buffer_len_) break;
      auto cut = cut_buffered(scanned);
      if (!cut) {
        error = std::move(cut.error());
        break;
      }
      cuts.push_back(*cut);
      scanned += *cut;
    }
    auto item = emit_batch(buffer_.get() + consumed_, cuts, std::move(error));
    consumed_ += scanned;
    available_ -= scanned;
    return item;
  }

  // Digests the chunks of `cuts` (lengths, back to back from `chunks`) side
  // by side and queues their items, then `error` if the batch ended on one;
  // returns the first item.
  ChunkedRangeItem emit_batch(const std::uint8_t* chunks, const std::vector<std::size_t>& cuts,
                              std::optional<PatchChunkerError> error, std::span<const std::uint8_t> fetch = {}) {
    std::vector<std::span<const std::uint8_t>> ranges;
    ranges.reserve(cuts.size());
    for (std::size_t at = 0; std::size_t len : cuts) {
      ranges.emplace_back(chunks + at, len);
      at += len;
    }
    // Every chunk of the batch has just been scanned.
    hash_batch(ranges, context_.hash_kind, fetch, RangeBytes::in_cache, chunk_offset_, batched_);
    if (error) batched_.emplace_back(std::unexpected(std::move(*error)));
    return take_batched();
  }

  ChunkedRangeItem take_batched() {
    ChunkedRangeItem item = std::move(batched_.front());
    batched_.pop_front();
    if (!item) finish();
    return item;
  }

  ChunkedRangeItem emit(const std::uint8_t* chunk, std::size_t len) {
    ChunkedRange item;
    item.digest = compute_chunk_digest(std::span(chunk, len), context_.hash_kind);
    item.id = chunk_id_from_digest(item.digest);
    item.offset = chunk_offset_;
    item.length = len;
    chunk_offset_ += len;
    return item;
  }

  std::nullopt_t finish() {
    finished_ = true;
    batched_.clear();
    buffer_.reset();
    return std::nullopt;
  }

  ChunkedRangeItem fail(PatchChunkerError error) {
    finish();
    return std::unexpected(std::move(error));
  }

  std::uint64_t max_read_len_;
  const PatchChunkerContext& context_;
  PatchChunkerSource& source_;
  std::uint64_t end_;
  std::uint64_t next_read_;
  std::uint64_t chunk_offset_;
  const std::uint8_t* resident_ = nullptr;  // the source's own bytes, when it lends them
  HugePageBuffer buffer_;                   // the read buffer, about a MiB, filled page by page
  std::size_t buffer_len_ = 0;
  std::size_t consumed_ = 0;
  std::size_t available_ = 0;
  std::deque<ChunkedRangeItem> batched_;  // cut and hashed, not yet taken
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

ChunkedRangeStream chunk_file(std::uint64_t max_read_len, const PatchChunkerContext& context,
                              PatchChunkerSource& source, std::uint64_t start, std::uint64_t end) {
  return ChunkedRangeStream(std::make_unique<ChunkStream>(max_read_len, context, source, start, end));
}

}  // namespace patcher_chunker::file_types::generic
