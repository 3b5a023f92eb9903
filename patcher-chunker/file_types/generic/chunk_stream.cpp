#include <algorithm>
#include <cstring>
#include <vector>

#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"
#include "patcher-chunker/file_types/generic/generic.hpp"

namespace patcher_chunker::file_types::generic {

namespace {

// One buffer per stream; data moves only when the unread tail reaches the
// buffer's end, and chunks are digested in place.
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
    if (!started_) {
      started_ = true;
      if (next_read_ == end_) return finish();
      buffer_.assign(std::size_t(std::min(end_ - next_read_, max_read_len_)), 0);
    }
    for (;;) {
      if (available_ == 0) {
        if (next_read_ == end_) return finish();
        if (auto r = read_step(); !r) return fail(std::move(r.error()));
      }
      auto cut = find_cut(context_, std::span(buffer_).subspan(consumed_, available_));
      if (!cut) return fail(std::move(cut.error()));
      const bool at_end_of_available = *cut == available_;
      const bool can_read_more = next_read_ < end_ && available_ < buffer_.size();
      if (at_end_of_available && available_ < context_.max_chunk_len && can_read_more) {
        // The cut may only lie at the end of what has been read because the
        // rest is not there yet: read more and search again.
        if (auto r = read_step(); !r) return fail(std::move(r.error()));
        continue;
      }
      return emit(*cut);
    }
  }

 private:
  std::expected<void, PatchChunkerError> read_step() {
    if (available_ == 0) {
      consumed_ = 0;
    } else if (consumed_ + available_ == buffer_.size() && consumed_ != 0) {
      std::memmove(buffer_.data(), buffer_.data() + consumed_, available_);
      consumed_ = 0;
    }
    const std::size_t free_at = consumed_ + available_;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(end_ - next_read_, buffer_.size() - free_at));
    if (auto r = source_.read_at(next_read_, std::span(buffer_).subspan(free_at, n)); !r) return r;
    next_read_ += n;
    available_ += n;
    return {};
  }

  ChunkedRangeItem emit(std::size_t len) {
    auto bytes = std::span<const std::uint8_t>(buffer_).subspan(consumed_, len);
    ChunkedRange item;
    item.digest = compute_chunk_digest(bytes, context_.hash_kind);
    item.id = chunk_id_from_digest(item.digest);
    item.offset = chunk_offset_;
    item.length = len;
    consumed_ += len;
    available_ -= len;
    chunk_offset_ += len;
    return item;
  }

  std::nullopt_t finish() {
    finished_ = true;
    buffer_ = {};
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
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  std::size_t available_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

ChunkedRangeStream chunk_file(std::uint64_t max_read_len, const PatchChunkerContext& context,
                              PatchChunkerSource& source, std::uint64_t start, std::uint64_t end) {
  return ChunkedRangeStream(std::make_unique<ChunkStream>(max_read_len, context, source, start, end));
}

}  // namespace patcher_chunker::file_types::generic
